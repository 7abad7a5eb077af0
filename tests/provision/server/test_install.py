import base64
import io
import json
import os
import shutil
import stat
import subprocess
import tempfile
import threading
import unittest
from unittest import mock

from loader import load


def readFile(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def readBytes(path):
    with open(path, "rb") as f:
        return f.read()

inst = load("torvane_install", "install.py")

KEY = base64.b64encode(bytes(range(1, 33))).decode()
PSK = base64.b64encode(bytes(range(33, 65))).decode()
OTHER = base64.b64encode(bytes(range(65, 97))).decode()
HOOK = b"#!/usr/bin/python3\nprint('hook')\n"
GOOD = {
    "client_public_key": KEY,
    "hook": base64.b64encode(HOOK).decode(),
    "id": "0123456789abcdef0123456789abcdef",
    "peers": ["tls://203.0.113.7:443", "tcp://[2001:db8::1]:12345"],
    "preshared_key": PSK,
}


def request(**changes):
    r = dict(GOOD)
    for k, v in changes.items():
        if v is None:
            r.pop(k)
        else:
            r[k] = v
    return json.dumps(r, separators=(",", ":"), sort_keys=True)


class RequestTest(unittest.TestCase):
    def test_good_request(self):
        r, hook = inst.checkRequest(request())
        self.assertEqual(hook, HOOK)
        self.assertEqual(r["client_public_key"], KEY)

    def test_rejected_requests(self):
        zero = base64.b64encode(bytes(32)).decode()
        b64 = lambda n: base64.b64encode(b"\x01" * n).decode()
        cases = [
            # (what, request text, message; None: the generic failure)
            ("upper-case id", request(id="0123456789ABCDEF0123456789abcdef"), inst.MSG_ID),
            ("31-digit id", request(id="0" * 31), inst.MSG_ID),
            ("id with LF", request(id="0" * 31 + "\n"), inst.MSG_ID),
            ("id not a string", request(id=7), inst.MSG_ID),
            ("id missing", request(id=None), inst.MSG_ID),
            ("zero public key", request(client_public_key=zero), inst.MSG_KEY),
            ("public key with LF", request(client_public_key=KEY[:20] + "\n" + KEY[20:]), inst.MSG_KEY),
            ("public key unpadded", request(client_public_key=KEY.rstrip("=")), inst.MSG_KEY),
            ("public key url-safe", request(client_public_key=base64.urlsafe_b64encode(b"\xfb" * 32).decode()), inst.MSG_KEY),
            ("public key 31 bytes", request(client_public_key=b64(31)), inst.MSG_KEY),
            ("public key 33 bytes", request(client_public_key=b64(33)), inst.MSG_KEY),
            ("zero preshared key", request(preshared_key=zero), inst.MSG_KEY),
            ("preshared key missing", request(preshared_key=None), inst.MSG_KEY),
            ("no peers", request(peers=[]), inst.MSG_PEERS),
            ("17 peers", request(peers=["tcp://10.0.0.1:1"] * 17), inst.MSG_PEERS),
            ("peer with LF", request(peers=["tcp://10.0.0.1:1\ntcp://10.0.0.2:1"]), inst.MSG_PEERS),
            ("peer of 2049 characters", request(peers=["tcp://" + "a" * 2043]), inst.MSG_PEERS),
            ("peer not a string", request(peers=[1]), inst.MSG_PEERS),
            ("peers not a list", request(peers="tcp://10.0.0.1:1"), inst.MSG_PEERS),
            ("hook over 128 KiB", request(hook=b64(131073)), inst.MSG_HOOK_SIZE),
            ("hook not base64", request(hook="#!/bin/sh"), None),
            ("not JSON", "hello", None),
            ("not an object", "[1]", None),
        ]
        for what, text, message in cases:
            with self.subTest(what):
                if message is None:
                    with self.assertRaises(Exception) as c:
                        inst.checkRequest(text)
                    self.assertNotIsInstance(c.exception, inst.InstallError)
                else:
                    with self.assertRaises(inst.InstallError) as c:
                        inst.checkRequest(text)
                    self.assertEqual(str(c.exception), message)

    def test_limits_are_inclusive(self):
        inst.checkRequest(request(peers=["tcp://" + "a" * 2042] * 16, hook=base64.b64encode(b"x" * 131072).decode()))
        self.assertEqual(len(inst.readRequest(io.StringIO("x" * 262144))), 262144)
        with self.assertRaises(inst.InstallError) as c:
            inst.readRequest(io.StringIO("x" * 262145))
        self.assertEqual(str(c.exception), inst.MSG_REQUEST_SIZE)


class OutcomeTest(unittest.TestCase):
    """What main() writes: one error line, the message or the generic text, never the cause."""

    def outcome(self, failure):
        out = io.BytesIO()
        with mock.patch.object(inst, "install", side_effect=failure), \
                mock.patch.object(inst.sys, "stdout", mock.Mock(buffer=out)):
            status = inst.main()
        return status, out.getvalue().decode().splitlines()

    def test_failures(self):
        secret = "PrivateKey = " + KEY
        cases = [
            (inst.InstallError(inst.MSG_PORT_TAKEN), inst.MSG_PORT_TAKEN),
            (inst.commandFailed("systemctl"),
             "Не выполнена команда systemctl. Проверьте пакеты, сеть и права сервера."),
            (json.JSONDecodeError(secret, "x", 0), inst.MSG_GENERIC),
            (KeyError(secret), inst.MSG_GENERIC),
            (OSError(13, secret), inst.MSG_GENERIC),
            (KeyboardInterrupt(), inst.MSG_GENERIC),
        ]
        for failure, message in cases:
            with self.subTest(repr(failure)):
                status, lines = self.outcome(failure)
                self.assertEqual(status, 1)
                self.assertEqual([json.loads(l) for l in lines], [{"error": message}])


class AddressTest(unittest.TestCase):
    def test_allocation(self):
        state = {"peers": {}}
        ids = ["%032x" % i for i in range(4)]
        self.assertEqual(inst.registerClient(state, ids[0], KEY, PSK), "10.89.0.2")
        self.assertEqual(inst.registerClient(state, ids[1], OTHER, PSK), "10.89.0.3")
        # the same client again keeps its entry
        self.assertEqual(inst.registerClient(state, ids[0], KEY, PSK), "10.89.0.2")
        self.assertEqual(len(state["peers"]), 2)
        # a freed address is the next one given
        del state["peers"][ids[0]]
        self.assertEqual(inst.registerClient(state, ids[2], KEY, PSK), "10.89.0.2")
        self.assertEqual(list(state["peers"]), [ids[1], ids[2]])

    def test_known_id_with_other_keys(self):
        for public, psk in ((OTHER, PSK), (KEY, OTHER)):
            state = {"peers": {"a" * 32: {"public": KEY, "psk": PSK, "address": "10.89.0.2"}}}
            with self.assertRaises(inst.InstallError) as c:
                inst.registerClient(state, "a" * 32, public, psk)
            self.assertEqual(str(c.exception), inst.MSG_ID_TAKEN)
            self.assertEqual(state["peers"]["a" * 32]["public"], KEY)

    def test_full_subnet(self):
        state = {"peers": {}}
        for i in range(253):
            inst.registerClient(state, "%032x" % i, KEY, PSK)
        self.assertEqual(state["peers"]["%032x" % 252]["address"], "10.89.0.254")
        with self.assertRaises(inst.InstallError) as c:
            inst.registerClient(state, "f" * 32, KEY, PSK)
        self.assertEqual(str(c.exception), inst.MSG_NO_ADDRESSES)


class RouteTest(unittest.TestCase):
    def test_overlap(self):
        cases = [
            ([{"dst": "10.89.1.0/24"}], False),
            ([{"dst": "10.89.0.0/25"}], True),
            ([{"dst": "10.89.0.200"}], True),
            ([{"dst": "10.0.0.0/8"}], True),
            ([{"dst": "default"}, {"gateway": "192.0.2.1"}, {"dst": "0.0.0.0/0"}], False),
            ([{"dst": "10.88.0.0/16"}, {"dst": "10.90.0.0/16"}, {"dst": "what"}], False),
            ([{"type": "broadcast", "dst": "10.89.0.255", "table": "local"}], True),
        ]
        for routes, overlaps in cases:
            with self.subTest(routes):
                self.assertEqual(inst.routeOverlapsSubnet(json.dumps(routes)), overlaps)


class NodeConfigTest(unittest.TestCase):
    GENERATED = json.dumps({"PrivateKey": "abc", "Peers": [], "Listen": ["tls://[::]:0"],
                            "MulticastInterfaces": [{"Regex": ".*"}], "IfName": "auto",
                            "NodeInfo": {"x": 1}})

    def test_fresh(self):
        text = inst.freshNodeConfig(self.GENERATED, GOOD["peers"])
        self.assertTrue(text.endswith("}\n"))
        self.assertIn('\n  "PrivateKey": "abc"', text)
        self.assertEqual(json.loads(text), {"PrivateKey": "abc", "Peers": GOOD["peers"], "Listen": [],
                                            "MulticastInterfaces": [], "IfName": "torvane-ygg",
                                            "NodeInfo": {"x": 1}})

    def test_existing(self):
        with_peers = json.dumps({"PrivateKey": "k", "Peers": ["tcp://192.0.2.1:1"]})
        self.assertIsNone(inst.nodeConfigWithPeers(with_peers, GOOD["peers"]))
        for config in ({"PrivateKey": "k", "Peers": []}, {"PrivateKey": "k"}, {"PrivateKey": "k", "Peers": None}):
            with self.subTest(config):
                text = inst.nodeConfigWithPeers(json.dumps(config), GOOD["peers"])
                self.assertEqual(json.loads(text), {"PrivateKey": "k", "Peers": GOOD["peers"]})

    def test_config_path_of_the_unit(self):
        new, old = inst.NODE_CONFIGS
        unit05 = "{ path=/usr/sbin/yggdrasil ; argv[]=/usr/sbin/yggdrasil -useconffile /etc/yggdrasil/yggdrasil.conf ; }"
        unit04 = "{ path=/usr/bin/yggdrasil ; argv[]=/usr/bin/yggdrasil -useconffile /etc/yggdrasil.conf -logto stdout ; }"
        cases = [
            (unit05, {new, old}, new),
            (unit04, {new, old}, old),
            (unit05, {old}, old),    # the unit's file is missing: the one that is there
            ("", {old}, old),
            ("", {new, old}, new),
            (unit05, set(), None),
        ]
        for unit, present, want in cases:
            with self.subTest(unit=unit, present=present):
                self.assertEqual(inst.unitConfigPath(unit, present.__contains__), want)

    def test_node_address(self):
        cases = [
            ('{"address": "200:1234::1"}', "200:1234::1"),
            ('{"response": {"address": "0201:0000:0000::0001"}}', "201::1"),
            ('{"address": "fd00::1"}', None),
            ('{"address": "10.0.0.1"}', None),
            ('{"status": "error"}', None),
            ("", None),
            ("Connection refused", None),
            ("[]", None),
        ]
        for output, want in cases:
            with self.subTest(output):
                self.assertEqual(inst.nodeAddress(output), want)


FPR = "1C5162E133015D81A811239D1840CDAC6011C5EA"
OTHER_FPR = "0123456789ABCDEF0123456789ABCDEF01234567"


def listing(*keys, kind="pub"):
    lines = []
    for primary, sub in keys:
        lines += ["%s:-:255:22:%s:1700000000:::-:::scSC::::::23::0:" % (kind, primary[-16:]),
                  "fpr:::::::::%s:" % primary,
                  "uid:-::::1700000000::HASH::Repo <r@example.org>::::::::::0:"]
        if sub:
            lines += ["sub:-:255:22:%s:1700000000::::::s::::::23:" % sub[-16:], "fpr:::::::::%s:" % sub]
    return "\n".join(lines) + "\n"


class RepositoryTest(unittest.TestCase):
    def test_keyring_listing(self):
        # What the exported keyring must hold: the expected primary public key alone.
        cases = [
            ("the expected key", listing((FPR, None)), True),
            ("lower-case setting", listing((FPR, OTHER_FPR)), True),
            ("another key", listing((OTHER_FPR, None)), False),
            ("the expected key beside another", listing((OTHER_FPR, None), (FPR, None)), False),
            ("the expected fingerprint as a subkey only", listing((OTHER_FPR, FPR)), False),
            ("a secret key", listing((FPR, None), kind="sec"), False),
            ("nothing", "", False),
        ]
        for what, text, ok in cases:
            with self.subTest(what):
                expected = FPR.lower() if what == "lower-case setting" else FPR
                self.assertEqual(inst.keyMatches(text, expected), ok)

    def test_defaults_and_sources(self):
        base, fpr = inst.repositorySettings("/nonexistent/repository.json")
        # The official repository and its signing key since 2025-11-11.
        self.assertEqual(base, "https://neilalexander.s3.dualstack.eu-west-2.amazonaws.com/")
        self.assertEqual(fpr, FPR)
        self.assertEqual(inst.repositoryKeyUrl(base), base + "deb/key.txt")
        self.assertEqual(inst.sourcesLine("http://10.0.0.1:8088/"),
                         "deb [signed-by=/usr/local/share/keyrings/torvane.gpg] http://10.0.0.1:8088/deb/ debian yggdrasil\n")

    def test_settings_file_must_be_roots_alone(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "repository.json")
            with open(path, "w") as f:
                json.dump({"base": "http://10.0.0.1:8088/", "fingerprint": OTHER_FPR}, f)
            os.chmod(path, 0o644)
            if os.geteuid() == 0:
                self.assertEqual(inst.repositorySettings(path), ("http://10.0.0.1:8088/", OTHER_FPR))
                for mode, settings in ((0o664, None), (0o644, {"base": "http://x/", "fingerprint": ""}),
                                       (0o644, {"base": "http://x", "fingerprint": OTHER_FPR})):
                    if settings:
                        with open(path, "w") as f:
                            json.dump(settings, f)
                    os.chmod(path, mode)
                    with self.assertRaises(ValueError):
                        inst.repositorySettings(path)
            else:
                with self.assertRaises(ValueError):   # not root's
                    inst.repositorySettings(path)


@unittest.skipUnless(shutil.which("gpg") and shutil.which("gpgconf"), "gpg is not installed")
class RepositoryKeyTest(unittest.TestCase):
    """The key taken from a downloaded key file by its fingerprint, with the real gpg."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory(prefix="tv-gpg-")
        home = os.path.join(cls.dir.name, "maker")
        os.mkdir(home, 0o700)
        g = ["gpg", "--homedir", home, "--batch", "--quiet", "--pinentry-mode", "loopback", "--passphrase", ""]

        def make(uid):
            subprocess.run(g + ["--quick-gen-key", uid, "ed25519", "sign", "never"], check=True,
                           capture_output=True)
            out = subprocess.run(g + ["--with-colons", "--list-keys", uid], check=True, capture_output=True,
                                 text=True).stdout
            return inst.primaryKeys(out)[0][1]

        try:
            cls.signing = make("Signing <signing@tests.invalid>")
            cls.unrelated = make("Unrelated <unrelated@tests.invalid>")
            # a third primary key with a subkey: its subkey's fingerprint is no primary key
            cls.carrier = make("Carrier <carrier@tests.invalid>")
            subprocess.run(g + ["--quick-add-key", cls.carrier, "ed25519", "sign", "never"], check=True,
                           capture_output=True)
            out = subprocess.run(g + ["--with-colons", "--list-keys", cls.carrier], check=True,
                                 capture_output=True, text=True).stdout
            cls.carrier_sub = [l.split(":")[9] for l in out.splitlines() if l.startswith("fpr:")][1]

            def armored(*fprs):
                return subprocess.run(g + ["--armor", "--export"] + list(fprs), check=True,
                                      capture_output=True).stdout

            cls.files = {
                "signing": armored(cls.signing),
                # as the re-issued repository may offer: an unrelated key first, then the signing one
                "two keys": armored(cls.unrelated) + armored(cls.signing),
                "two keys in one block": armored(cls.unrelated, cls.signing),
                "unrelated": armored(cls.unrelated),
                "carrier": armored(cls.carrier),
                "not a key": b"<html>404</html>\n",
                "empty": b"",
            }
        finally:
            subprocess.run(["gpgconf", "--homedir", home, "--kill", "all"], capture_output=True)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def export(self, name, fingerprint):
        work = tempfile.mkdtemp(dir=self.dir.name)
        key = os.path.join(work, "key.asc")
        with open(key, "wb") as f:
            f.write(self.files[name])
        home = os.path.join(work, "gnupg")
        os.mkdir(home, 0o700)
        output = os.path.join(work, "keyring.gpg")
        inst.exportRepositoryKey(key, home, fingerprint, output)
        return output, home

    def keysIn(self, keyring, home):
        out = subprocess.run(["gpg", "--homedir", home, "--batch", "--show-keys", "--with-colons", keyring],
                             check=True, capture_output=True, text=True).stdout
        return [fpr for _kind, fpr in inst.primaryKeys(out)]

    def test_the_expected_key_alone_is_exported(self):
        for name, fingerprint in (("signing", self.signing), ("two keys", self.signing),
                                  ("two keys in one block", self.signing), ("two keys", self.signing.lower()),
                                  ("two keys", self.unrelated)):
            with self.subTest(name=name, fingerprint=fingerprint):
                keyring, home = self.export(name, fingerprint)
                self.assertEqual(self.keysIn(keyring, home), [fingerprint.upper()])
                # a keyring apt's gpgv reads (binary, not armoured)
                with open(keyring, "rb") as f:
                    self.assertFalse(f.read(5).startswith(b"-----"))

    def test_a_file_without_the_expected_key_is_refused(self):
        for name, fingerprint in (("unrelated", self.signing), ("carrier", self.carrier_sub),
                                  ("not a key", self.signing), ("empty", self.signing),
                                  ("two keys", OTHER_FPR)):
            with self.subTest(name=name, fingerprint=fingerprint):
                with self.assertRaises(inst.InstallError) as c:
                    self.export(name, fingerprint)
                self.assertEqual(str(c.exception), inst.MSG_FINGERPRINT)


class NodeSetUpTest(unittest.TestCase):
    """Which configuration the node ends with, against a stand-in of the system.

    The stand-in package behaves like the upstream one: its post-install
    moves an old /etc/yggdrasil.conf into /etc/yggdrasil/, else generates a
    configuration of its own there when there is none, and restarts the node.
    """

    PACKAGE_CONFIG = {"PrivateKey": "package", "Peers": [], "Listen": [],
                      "MulticastInterfaces": [{"Regex": ".*", "Beacon": True, "Listen": True}], "IfName": "auto"}
    GENERATED = {"PrivateKey": "fresh", "Peers": [], "Listen": ["tls://[::]:0"],
                 "MulticastInterfaces": [{"Regex": ".*"}], "IfName": "auto"}
    FRESH = {"PrivateKey": "fresh", "Peers": GOOD["peers"], "Listen": [], "MulticastInterfaces": [],
             "IfName": "torvane-ygg"}

    def setUp(self):
        d = tempfile.TemporaryDirectory()
        self.addCleanup(d.cleanup)
        self.root = d.name
        self.new = os.path.join(d.name, "yggdrasil", "yggdrasil.conf")
        self.old = os.path.join(d.name, "yggdrasil.conf")
        self.mark = os.path.join(d.name, "torvane", "fresh-node")
        for name, value in (("NODE_CONFIGS", (self.new, self.old)), ("NODE_CONFIG_FRESH", self.new),
                            ("NODE_MARK", self.mark), ("run", self.system), ("found", lambda p: self.installed),
                            ("installNodePackage", self.package), ("stage", lambda text: None)):
            patcher = mock.patch.object(inst, name, value)
            patcher.start()
            self.addCleanup(patcher.stop)
        patcher = mock.patch.object(inst.os, "chown")   # root:yggdrasil needs root and the group
        patcher.start()
        self.addCleanup(patcher.stop)
        self.reset()

    def reset(self):
        for entry in os.listdir(self.root):
            path = os.path.join(self.root, entry)
            shutil.rmtree(path) if os.path.isdir(path) else os.unlink(path)
        self.installed = False
        self.failPackage = False
        self.calls = []

    def package(self):
        self.calls.append(["apt-get", "install", "-y", "yggdrasil"])
        if self.failPackage:
            raise inst.commandFailed("apt-get")
        self.installed = True
        if not os.path.exists(self.new):
            if os.path.exists(self.old):
                os.makedirs(os.path.dirname(self.new), exist_ok=True)
                os.rename(self.old, self.new)
            else:
                self.write(self.new, self.PACKAGE_CONFIG)
        self.calls.append(["systemctl", "restart", "yggdrasil"])

    def system(self, args, input=None, check=True):
        self.calls.append(list(args))
        if args[:2] == ["yggdrasil", "-version"]:
            return "Build name: yggdrasil\nBuild version: 0.5.12"
        if args[:3] == ["systemctl", "show", "-p"]:
            return "{ path=/usr/sbin/yggdrasil ; argv[]=/usr/sbin/yggdrasil -useconffile %s ; }" % self.new
        if args[:2] == ["yggdrasil", "-genconf"]:
            return json.dumps(self.GENERATED)
        if args[:2] == ["yggdrasil", "-normaliseconf"]:
            return readFile(args[3])
        if args[:3] == ["yggdrasilctl", "-json", "getself"]:
            return '{"address": "200:1234::1"}'
        return ""

    def write(self, path, config):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        inst.atomicWrite(path, json.dumps(config), 0o640)

    def test_which_configuration_the_node_gets(self):
        theirs = {"PrivateKey": "theirs", "Peers": ["tcp://192.0.2.9:1"], "IfName": "ygg-own"}
        lonely = {"PrivateKey": "theirs", "Peers": [], "IfName": "ygg-own"}
        cases = [
            # (what, installed before?, files before {path: config}, marked before?,
            #  configuration after (None: the one written before, byte for byte), peers added live?)
            ("fresh server: the package's own configuration is replaced", False, {}, False, self.FRESH, False),
            ("a configuration left behind with peers is kept", False, {"new": theirs}, False, None, False),
            ("one left behind without peers gets them", False, {"new": lonely}, False,
             dict(lonely, Peers=GOOD["peers"]), True),
            ("one left at the old path, moved by the package, is kept", False, {"old": theirs}, False, None,
             False),
            ("an earlier run stopped after the package step", True, {"new": self.PACKAGE_CONFIG}, True,
             self.FRESH, False),
            ("a node of its own", True, {"new": theirs}, False, None, False),
        ]
        for what, installed, files, marked, after, live in cases:
            with self.subTest(what):
                self.reset()
                self.installed = installed
                written = None
                for which, config in files.items():
                    self.write(self.new if which == "new" else self.old, config)
                    written = readFile(self.new if which == "new" else self.old)
                if marked:
                    inst.markFreshNode()
                self.assertEqual(inst.setUpYggdrasil(GOOD["peers"]), "200:1234::1")
                if after is None:
                    self.assertEqual(readFile(self.new), written)
                else:
                    self.assertEqual(json.loads(readFile(self.new)), after)
                self.assertFalse(os.path.exists(self.mark))
                restarts = self.calls.count(["systemctl", "restart", "yggdrasil"])
                self.assertEqual(restarts, (0 if installed else 1) + (1 if after == self.FRESH else 0))
                addpeers = [c for c in self.calls if c[:3] == ["yggdrasilctl", "-json", "addpeer"]]
                self.assertEqual(addpeers, [["yggdrasilctl", "-json", "addpeer", "uri=" + p]
                                            for p in GOOD["peers"]] if live else [])

    def test_a_failed_package_step_leaves_the_mark_for_the_next_run(self):
        self.failPackage = True
        with self.assertRaises(inst.InstallError):
            inst.setUpYggdrasil(GOOD["peers"])
        self.assertTrue(os.path.exists(self.mark))
        # the package got installed all the same, with its own configuration:
        # the next run still replaces that
        self.failPackage = False
        self.package()
        self.assertEqual(inst.setUpYggdrasil(GOOD["peers"]), "200:1234::1")
        self.assertEqual(json.loads(readFile(self.new)), self.FRESH)
        self.assertFalse(os.path.exists(self.mark))


class TextsTest(unittest.TestCase):
    def test_wireguard_configuration(self):
        state = {"private": "SERVERPRIV=", "public": "SERVERPUB=", "peers": {
            "b" * 32: {"public": "B=", "psk": "PB=", "address": "10.89.0.3"},
            "a" * 32: {"public": "A=", "psk": "PA=", "address": "10.89.0.2"}}}
        self.assertEqual(inst.wireguardConfig(state), (
            "[Interface]\nAddress = 10.89.0.1/24\nListenPort = 51840\nMTU = 1200\n"
            "PrivateKey = SERVERPRIV=\n"
            "PostUp = /usr/bin/python3 /usr/local/libexec/torvane-server-hook up\n"
            "PostDown = /usr/bin/python3 /usr/local/libexec/torvane-server-hook down\n"
            "\n[Peer]\nPublicKey = B=\nPresharedKey = PB=\nAllowedIPs = 10.89.0.3/32\n"
            "\n[Peer]\nPublicKey = A=\nPresharedKey = PA=\nAllowedIPs = 10.89.0.2/32\n"))
        # the state keeps insertion order through its file
        self.assertEqual(list(inst.loadState(inst.stateText(state))["peers"]), ["b" * 32, "a" * 32])
        self.assertTrue(inst.stateText(state).startswith('{\n  "private": '))

    def test_network_settings(self):
        text = inst.networkSettingsText("200:1::2")
        self.assertEqual(text, '{"port": 51840, "endpoint": "200:1::2", "server": "10.89.0.1", "subnet": "10.89.0.0/24"}\n')
        # the administrator's allowance of the exit's networks outlives later installations
        allowed = json.loads(text)
        allowed["allow_exit_networks"] = True
        for previous, allow in ((None, False), (text, False), (json.dumps(allowed), True),
                                (json.dumps(dict(allowed, allow_exit_networks="yes")), False), ("{", False)):
            with self.subTest(previous):
                self.assertEqual(inst.allowsExitNetworks(previous), allow)
        self.assertEqual(json.loads(inst.networkSettingsText("200:1::2", True)), allowed)


class FilesTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.d = self.dir.name

    def test_atomic_write(self):
        path = os.path.join(self.d, "f")
        inst.atomicWrite(path, "one\n", 0o640)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o640)
        inst.atomicWrite(path, b"\x00two")
        self.assertEqual(readBytes(path), b"\x00two")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        os.mkdir(os.path.join(self.d, "dir"))
        os.mkdir(os.path.join(self.d, "dir", "x"))
        with self.assertRaises(OSError):   # renaming over a non-empty directory
            inst.atomicWrite(os.path.join(self.d, "dir"), "x")
        self.assertEqual(sorted(os.listdir(self.d)), ["dir", "f"])


class LockTest(unittest.TestCase):
    """The install lock, as root, against other users' doings (uid 65534 plays them)."""

    OTHER = 65534

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root")
        d = tempfile.TemporaryDirectory()
        self.addCleanup(d.cleanup)
        self.root = d.name
        self.folder = os.path.join(d.name, "torvane")
        self.path = os.path.join(self.folder, "install.lock")
        self.victim = os.path.join(d.name, "victim")
        self.reset()

    def reset(self):
        os.chmod(self.root, 0o700)
        for name in os.listdir(self.root):
            path = os.path.join(self.root, name)
            shutil.rmtree(path) if os.path.isdir(path) and not os.path.islink(path) else os.unlink(path)
        with open(self.victim, "w") as f:
            f.write("precious\n")

    def take(self, path=None, wait=5):
        fd = inst.takeLock(path or self.path, wait)
        self.addCleanup(os.close, fd)
        return fd

    def test_taken_in_a_folder_of_roots_own_without_truncating(self):
        self.take()
        self.assertEqual(stat.S_IMODE(os.stat(self.folder).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(self.path).st_mode), 0o600)
        self.reset()
        os.mkdir(self.folder, 0o700)
        with open(self.path, "w") as f:
            f.write("kept\n")
        self.take()
        self.assertEqual(readFile(self.path), "kept\n")

    def test_refused_places(self):
        def sticky_folder():   # like /run/lock: anybody may create there
            os.chmod(self.root, 0o1777)
            return os.path.join(self.root, "torvane.lock")

        def planted_link():
            os.mkdir(self.folder, 0o700)
            os.symlink(self.victim, self.path)
            os.lchown(self.path, self.OTHER, self.OTHER)
            return self.path

        def foreign_file():
            os.mkdir(self.folder, 0o700)
            with open(self.path, "w") as f:
                f.write("theirs\n")
            os.chown(self.path, self.OTHER, self.OTHER)
            return self.path

        def foreign_folder():
            os.mkdir(self.folder, 0o700)
            os.chown(self.folder, self.OTHER, self.OTHER)
            return self.path

        def folder_others_may_write():
            os.mkdir(self.folder)
            os.chmod(self.folder, 0o770)
            return self.path

        def folder_is_a_link():
            os.mkdir(os.path.join(self.root, "elsewhere"), 0o700)
            os.symlink(os.path.join(self.root, "elsewhere"), self.folder)
            return self.path

        def lock_is_a_fifo():
            os.mkdir(self.folder, 0o700)
            os.mkfifo(self.path, 0o600)
            return self.path

        for case in (sticky_folder, planted_link, foreign_file, foreign_folder, folder_others_may_write,
                     folder_is_a_link, lock_is_a_fifo):
            with self.subTest(case.__name__):
                self.reset()
                path = case()
                with self.assertRaises(inst.InstallError) as c:
                    self.take(path)
                self.assertEqual(str(c.exception), inst.MSG_LOCK_PLACE)
                self.assertEqual(readFile(self.victim), "precious\n")
                if case is foreign_file:
                    self.assertEqual(readFile(self.path), "theirs\n")

    def test_a_holder_is_waited_for_a_bounded_time(self):
        os.close(inst.takeLock(self.path, 5))
        # another holder, through a read-only descriptor (flock needs no write access)
        holder = os.open(self.path, os.O_RDONLY)
        self.addCleanup(os.close, holder)
        inst.fcntl.flock(holder, inst.fcntl.LOCK_EX | inst.fcntl.LOCK_NB)
        with self.assertRaises(inst.InstallError) as c:
            self.take(wait=0.3)
        self.assertEqual(str(c.exception), inst.MSG_LOCK_BUSY)
        # the timer and its handler are gone again
        self.assertEqual(inst.signal.getitimer(inst.signal.ITIMER_REAL), (0.0, 0.0))
        self.assertIs(inst.signal.getsignal(inst.signal.SIGALRM), inst.signal.SIG_DFL)
        # the holder lets go while an installation waits: it goes on
        releaser = threading.Timer(0.2, inst.fcntl.flock, (holder, inst.fcntl.LOCK_UN))
        releaser.start()
        self.addCleanup(releaser.join)
        self.take(wait=30)


class FakeSystem:
    """Records the programs run; fails the first call that begins with `fail`."""

    def __init__(self, fail=None):
        self.calls = []
        self.fail = fail
        self.synced = []

    def run(self, args, input=None, check=True):
        self.calls.append(list(args))
        if self.fail and list(args[:len(self.fail)]) == self.fail:
            self.fail = None
            if check:
                raise inst.commandFailed(args[0])
            return ""
        if args[0] == "wg-quick":
            return readFile(args[2]).strip()
        if args[:2] == ["wg", "syncconf"]:
            self.synced.append(readFile(args[3]))
            self.assertPrivate(args[3])
        return ""

    @staticmethod
    def assertPrivate(path):
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o600


class CommitTest(unittest.TestCase):
    OLD_CONFIG, NEW_CONFIG = "[Interface]\nold\n", "[Interface]\nnew\n"
    OLD_STATE, NEW_STATE = '{"old": 1}\n', '{"new": 1}\n'

    def prepare(self, previous):
        d = tempfile.TemporaryDirectory()
        self.addCleanup(d.cleanup)
        self.config = os.path.join(d.name, "torvanes.conf")
        self.state = os.path.join(d.name, "server.json")
        self.tmp = d.name
        if previous:
            inst.atomicWrite(self.config, self.OLD_CONFIG)
            inst.atomicWrite(self.state, self.OLD_STATE)
        inst.atomicWrite(self.config, self.NEW_CONFIG)

    def commit(self, system, previous, was_up, restart=False):
        inst.commit(self.NEW_STATE, self.OLD_CONFIG if previous else None,
                    self.OLD_STATE if previous else None, was_up, restart,
                    self.config, self.state, system.run, self.tmp)

    def test_success(self):
        for previous, was_up, restart, sequence in (
                (False, False, False, [["systemctl", "start", "wg-quick@torvanes"]]),
                (True, True, False, [["wg-quick", "strip"], ["wg", "syncconf", "torvanes"]]),
                (True, True, True, [["systemctl", "restart", "wg-quick@torvanes"]]),
                (True, False, False, [["systemctl", "start", "wg-quick@torvanes"]])):
            with self.subTest(previous=previous, was_up=was_up, restart=restart):
                self.prepare(previous)
                system = FakeSystem()
                self.commit(system, previous, was_up, restart)
                self.assertEqual(len(system.calls), len(sequence) + 1)
                self.assertEqual([c[:len(s)] for c, s in zip(system.calls, sequence)], sequence)
                self.assertEqual(system.calls[-1], ["systemctl", "enable", "wg-quick@torvanes"])
                self.assertEqual(readFile(self.state), self.NEW_STATE)
                self.assertEqual(stat.S_IMODE(os.stat(self.state).st_mode), 0o600)
                self.assertEqual(system.synced, [self.NEW_CONFIG] if was_up and not restart else [])
                self.assertEqual(sorted(os.listdir(self.tmp)), ["server.json", "torvanes.conf"])

    def test_rollback(self):
        cases = [
            # previous install?, interface up?, restart?, failing call
            (False, False, False, ["systemctl", "start"]),
            (False, False, False, ["systemctl", "enable"]),
            (True, False, False, ["systemctl", "start"]),
            (True, True, False, ["wg", "syncconf"]),
            (True, True, False, ["wg-quick", "strip"]),
            (True, True, False, ["systemctl", "enable"]),
            (True, True, True, ["systemctl", "restart"]),
            (True, True, True, ["systemctl", "enable"]),
        ]
        for previous, was_up, restart, fail in cases:
            with self.subTest(previous=previous, was_up=was_up, restart=restart, fail=fail):
                self.prepare(previous)
                system = FakeSystem(fail)
                with self.assertRaises(inst.InstallError) as c:
                    self.commit(system, previous, was_up, restart)
                self.assertIn("Не выполнена команда " + fail[0] + ".", str(c.exception))
                if previous:
                    self.assertEqual(readFile(self.config), self.OLD_CONFIG)
                    self.assertEqual(readFile(self.state), self.OLD_STATE)
                else:
                    self.assertFalse(os.path.exists(self.config))
                    self.assertFalse(os.path.exists(self.state))
                stops = [c for c in system.calls if c[:2] == ["systemctl", "stop"]]
                self.assertEqual(len(stops), 0 if was_up else 1)
                if was_up and restart:
                    # restarted again, on the old configuration
                    self.assertEqual(system.calls[-1], ["systemctl", "restart", "wg-quick@torvanes"])
                    self.assertEqual(readFile(self.config), self.OLD_CONFIG)
                elif was_up and fail != ["wg-quick", "strip"]:
                    # the running interface gets the old peers back
                    self.assertEqual(system.synced[-1], self.OLD_CONFIG)
                self.assertEqual(sorted(os.listdir(self.tmp)),
                                 ["server.json", "torvanes.conf"] if previous else [])


if __name__ == "__main__":
    unittest.main()
