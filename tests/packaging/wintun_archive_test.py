"""The build's check of the Wintun release archive (packaging/wintun_dll.cmake):
wintun.dll and the licence are taken only from an archive whose SHA-256 is
the expected one, and exactly the amd64 entry is taken.

    wintun_archive_test.py CMAKE SCRIPT
"""
import hashlib
import os
import subprocess
import sys
import tempfile
import unittest
import zipfile

CMAKE = SCRIPT = None
AMD64 = b"MZ amd64 library"
LICENCE = b"licence text"


def archive(path, entries):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries.items():
            z.writestr(name, data)
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


# As the release lays it out: the other architectures beside amd64.
RELEASE = {
    "wintun/bin/arm64/wintun.dll": b"MZ arm64",
    "wintun/bin/amd64/wintun.dll": AMD64,
    "wintun/bin/x86/wintun.dll": b"MZ x86",
    "wintun/include/wintun.h": b"header",
    "wintun/LICENSE.txt": LICENCE,
}


class WintunArchive(unittest.TestCase):
    def take(self, entries, digest=None):
        """Runs the script on an archive of entries; (return code, output, folder)."""
        self.dir = tempfile.mkdtemp()
        zpath = os.path.join(self.dir, "wintun-0.14.1.zip")
        real = archive(zpath, entries)
        out = os.path.join(self.dir, "out")
        r = subprocess.run([CMAKE, f"-DARCHIVE={zpath}", f"-DDIGEST={digest or real}", f"-DOUT={out}", "-P", SCRIPT],
                           capture_output=True, text=True)
        return r.returncode, r.stdout + r.stderr, out

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.dir])

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def test_the_amd64_library_and_the_licence_of_a_verified_archive(self):
        rc, log, out = self.take(RELEASE)
        self.assertEqual(rc, 0, log)
        self.assertEqual(self.read(os.path.join(out, "wintun.dll")), AMD64)
        self.assertEqual(self.read(os.path.join(out, "wintun-LICENSE.txt")), LICENCE)
        self.assertEqual(self.read(os.path.join(out, "wintun-0.14.1.zip")),
                         self.read(os.path.join(self.dir, "wintun-0.14.1.zip")))
        self.assertEqual(sorted(os.listdir(out)), ["wintun-0.14.1.zip", "wintun-LICENSE.txt", "wintun.dll"])

    def test_refusals(self):
        cases = [
            ("another digest", RELEASE, "0" * 64, "SHA-256"),
            ("no amd64 library", {k: v for k, v in RELEASE.items() if "amd64" not in k}, None,
             "wintun/bin/amd64/wintun.dll"),
            ("no licence", {k: v for k, v in RELEASE.items() if "LICENSE" not in k}, None, "wintun/LICENSE.txt"),
            ("an empty library", {**RELEASE, "wintun/bin/amd64/wintun.dll": b""}, None,
             "wintun/bin/amd64/wintun.dll"),
        ]
        for what, entries, digest, message in cases:
            with self.subTest(what):
                rc, log, out = self.take(entries, digest)
                self.assertNotEqual(rc, 0, what)
                self.assertIn(message, log)
                self.assertFalse(os.path.exists(os.path.join(out, "wintun.dll")), what)
                self.tearDown()


if __name__ == "__main__":
    CMAKE, SCRIPT = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1])
