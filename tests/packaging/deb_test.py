"""The .deb of the torvane command: its control fields and contents, and an
installation into a scratch root that holds nothing but the packages the
.deb declares (with everything they need in turn, copied from this Debian 12
machine), where `torvane help` then runs. A library the program needs but the
package does not declare is missing there, and the program does not start.

    deb_test.py DEB SOURCE_DIR

Runs in a user namespace of its own (as root inside it) for dpkg and chroot.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

DEB = SOURCE = None


def run(*args, **kw):
    return subprocess.run(list(args), check=True, capture_output=True, text=True, **kw)


def field(name):
    return run("dpkg-deb", "-f", DEB, name).stdout.strip()


def names(depends):
    """Package names of a Depends field; of alternatives the first installed one."""
    out = []
    for clause in filter(None, (c.strip() for c in depends.split(","))):
        for alt in clause.split("|"):
            name = re.sub(r"\s*\(.*\)", "", alt).strip().split(":")[0]
            if installed(name):
                out.append(name)
                break
        else:
            out.append(re.sub(r"\s*\(.*\)", "", clause.split("|")[0]).strip())
    return out


def installed(name):
    r = subprocess.run(["dpkg-query", "-W", "-f=${Status}", name], capture_output=True, text=True)
    return r.returncode == 0 and r.stdout.endswith("installed")


def closure(roots):
    """The packages in roots and everything they depend on, as installed here."""
    seen, todo = set(), list(roots)
    while todo:
        p = todo.pop()
        if p in seen:
            continue
        if not installed(p):
            raise AssertionError(f"{p} is declared but not installed on this machine")
        seen.add(p)
        deps = run("dpkg-query", "-W", "-f=${Depends},${Pre-Depends}", p).stdout
        todo += [d for d in names(deps) if d not in seen]
    return seen


class Deb(unittest.TestCase):
    def test_control_fields(self):
        self.assertEqual(field("Package"), "torvane")
        self.assertEqual(field("Architecture"), run("dpkg", "--print-architecture").stdout.strip())
        self.assertRegex(field("Version"), r"^\d+\.\d+\.\d+$")
        depends = names(field("Depends"))
        # The program's own libraries and nft, which a connection runs.
        for needed in ("libc6", "libstdc++6", "libsodium23", "nftables"):
            self.assertIn(needed, depends)
        self.assertTrue(field("Maintainer"))
        self.assertTrue(field("Description"))

    def test_contents(self):
        listing = run("dpkg-deb", "-c", DEB).stdout.splitlines()
        entries = {line.split()[-1].lstrip("."): line.split()[0] for line in listing}
        self.assertEqual(entries.get("/usr/bin/torvane"), "-rwxr-xr-x")
        with tempfile.TemporaryDirectory() as d:
            run("dpkg-deb", "-x", DEB, d)
            for name in ("install.py", "network_hook.py"):
                with open(os.path.join(d, "usr/share/torvane/server", name), "rb") as got, \
                     open(os.path.join(SOURCE, "src/provision/server", name), "rb") as want:
                    self.assertEqual(got.read(), want.read(), name)
            # Nothing outside /usr.
            self.assertEqual(sorted(os.listdir(d)), ["usr"])

    def test_installs_into_a_root_of_its_dependencies_and_runs(self):
        packages = closure(names(field("Depends")))
        with tempfile.TemporaryDirectory() as root:
            # The declared packages' files, and a dpkg database that knows
            # just those packages as installed.
            status = run("dpkg-query", "-s", *sorted(packages)).stdout
            # The merged /usr of Debian 12: /lib and the others are links.
            for top in ("bin", "lib", "lib32", "lib64", "libx32", "sbin"):
                if os.path.islink("/" + top):
                    os.symlink(os.readlink("/" + top), os.path.join(root, top))
            for p in packages:
                for path in run("dpkg-query", "-L", p).stdout.splitlines():
                    if os.path.islink(path) or os.path.isfile(path):
                        real = os.path.join(os.path.realpath(os.path.dirname(path)), os.path.basename(path))
                        dest = root + real
                        os.makedirs(os.path.dirname(dest), exist_ok=True)
                        if not os.path.lexists(dest):
                            shutil.copy2(real, dest, follow_symlinks=False)
            db = os.path.join(root, "var/lib/dpkg")
            for sub in ("info", "updates", "triggers"):
                os.makedirs(os.path.join(db, sub), exist_ok=True)
            with open(os.path.join(db, "status"), "w") as f:
                f.write(status if status.endswith("\n") else status + "\n")
            open(os.path.join(db, "available"), "w").close()

            dpkg = ["dpkg", f"--root={root}", "--log=/dev/null"]
            run(*dpkg, "-i", DEB)
            self.assertIn("install ok installed", run(*dpkg, "-s", "torvane").stdout)
            r = subprocess.run(["/usr/sbin/chroot", root, "/usr/bin/torvane", "help"], capture_output=True, text=True,
                               env={"PATH": "/usr/bin:/bin"})
            self.assertEqual(r.returncode, 0, r.stderr)
            for command in ("import", "connect", "install"):
                self.assertIn(command, r.stdout + r.stderr)

            run(*dpkg, "-r", "torvane")
            for path in ("usr/bin/torvane", "usr/share/torvane"):
                self.assertFalse(os.path.lexists(os.path.join(root, path)), path)


if __name__ == "__main__":
    if os.getuid() != 0 and not os.environ.get("TORVANE_DEB_TEST_NS"):
        os.environ["TORVANE_DEB_TEST_NS"] = "1"
        os.execvp("unshare", ["unshare", "--map-root-user", sys.executable] + sys.argv)
    DEB, SOURCE = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1])
