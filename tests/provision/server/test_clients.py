import base64
import fcntl
import json
import os
import random
import socket
import stat
import tempfile
import threading
import time
import unittest

from loader import load

svc = load("torvane_clients", "clients.py")
inst = load("torvane_install_for_clients", "install.py")


def key(n):
    return base64.b64encode(bytes([n]) * 32).decode()


SERVER_PRIVATE, SERVER_PUBLIC = key(1), key(2)
OWNER, OWNER_PSK = key(3), key(4)
OWNER_ID = "a" * 32
OWNER_ADDRESS = "10.89.0.2"
NEW_KEYS = [(key(10 + 2 * i), key(11 + 2 * i)) for i in range(100)]


def readFile(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


class FakeWg:
    """`wg show` answers and `wg set` changes of the running interface, in memory."""

    def __init__(self):
        self.peers = {}          # public key: (psk, allowed ips)
        self.stats = {}          # public key: (handshake, rx, tx)
        self.calls = []
        self.fail_set = False
        self.lock = threading.Lock()

    def run(self, args, check=True):
        with self.lock:
            self.calls.append(list(args))
            status, out = self.answer(list(args))
        if check and status != 0:
            raise svc.Refusal("internal", "command failed: " + args[0])
        return status, out

    def answer(self, args):
        if args[:4] == ["wg", "show", "torvanes", "latest-handshakes"]:
            return 0, "".join("%s\t%d\n" % (k, v[0]) for k, v in self.stats.items())
        if args[:4] == ["wg", "show", "torvanes", "transfer"]:
            return 0, "".join("%s\t%d\t%d\n" % (k, v[1], v[2]) for k, v in self.stats.items())
        if args[:3] == ["wg", "set", "torvanes"] and args[3] == "peer":
            if self.fail_set:
                return 1, ""
            if args[5:] == ["remove"]:
                self.peers.pop(args[4], None)
                return 0, ""
            assert args[5] == "preshared-key" and args[7] == "allowed-ips", args
            assert stat.S_IMODE(os.stat(args[6]).st_mode) == 0o600
            self.peers[args[4]] = (readFile(args[6]).strip(), args[8])
            return 0, ""
        return 1, ""


class Clock:
    def __init__(self, now=1_700_000_000):
        self.now = now

    def __call__(self):
        return self.now


class Fixture:
    """A server's files in a temporary folder: the installer's state with one owner."""

    def __init__(self, test, interface_up=True, owner_address=OWNER_ADDRESS, server="10.89.0.1",
                 subnet="10.89.0.0/24", endpoint="200:1234::1"):
        d = tempfile.TemporaryDirectory()
        test.addCleanup(d.cleanup)
        self.dir = d.name
        self.paths = svc.Paths(state=os.path.join(d.name, "server.json"),
                               network=os.path.join(d.name, "network.json"),
                               wg_config=os.path.join(d.name, "torvanes.conf"),
                               lock=os.path.join(d.name, "install.lock"),
                               interface_dir=os.path.join(d.name, "net"))
        os.mkdir(self.paths.interface_dir)
        if interface_up:
            os.mkdir(os.path.join(self.paths.interface_dir, "torvanes"))
        state = {"private": SERVER_PRIVATE, "public": SERVER_PUBLIC,
                 "peers": {OWNER_ID: {"public": OWNER, "psk": OWNER_PSK, "address": owner_address}}}
        svc.atomicWrite(self.paths.state, inst.stateText(state))
        with open(self.paths.network, "w") as f:
            json.dump({"port": 51840, "endpoint": endpoint, "server": server, "subnet": subnet}, f)
        self.wg = FakeWg()
        self.clock = Clock()
        self.rate_clock = Clock(1000.0)
        self.service = self.newService()

    def newService(self, lock_wait=2.0):
        s = svc.Service(self.paths, self.wg.run, self.clock, lock_wait)
        s.rate = svc.RateLimit(self.rate_clock)
        return s

    def state(self):
        return svc.loadState(readFile(self.paths.state))


def ask(service, listener, source, **request):
    request.setdefault("v", 1)
    if request.get("op") != "redeem" and "server" not in request:
        request["server"] = SERVER_PUBLIC
    for k in [k for k, v in request.items() if v is None]:
        del request[k]
    reply = service.handle(json.dumps(request).encode(), listener, source)
    if not reply["ok"]:
        assert set(reply) == {"v", "ok", "code", "detail"}, reply
    return reply


def owner(service, **request):
    return ask(service, "tunnel", OWNER_ADDRESS, **request)


def redeem(service, token, keys, source="200:5555::1", listener="overlay"):
    return ask(service, listener, source, op="redeem", token=token, client_public_key=keys[0],
               preshared_key=keys[1])


def invite(service, **members):
    reply = owner(service, op="invite", **members)
    assert reply["ok"], reply
    return reply


class RequestTest(unittest.TestCase):
    def test_malformed_requests(self):
        f = Fixture(self)
        good = {"v": 1, "op": "revoke", "server": SERVER_PUBLIC, "id": "b" * 32}
        cases = [
            # (what, request bytes, code)
            ("not JSON", b"hello", "bad_request"),
            ("not UTF-8", b'{"v":1,"op":"list","server":"\xff"}', "bad_request"),
            ("an array", b"[1]", "bad_request"),
            ("a string", b'"x"', "bad_request"),
            ("deep nesting", b"[" * 3000 + b"]" * 3000, "bad_request"),
            ("two objects", b'{"v":1}{"v":1}', "bad_request"),
            ("no version", json.dumps({"op": "list"}).encode(), "bad_request"),
            ("version as text", json.dumps(dict(good, v="1")).encode(), "bad_request"),
            ("version true", json.dumps(dict(good, v=True)).encode(), "bad_request"),
            ("version 2", json.dumps(dict(good, v=2)).encode(), "version"),
            ("no op", json.dumps({"v": 1}).encode(), "unknown_op"),
            ("unknown op", json.dumps(dict(good, op="shutdown")).encode(), "unknown_op"),
            ("op not text", json.dumps(dict(good, op=["list"])).encode(), "unknown_op"),
            ("missing member", json.dumps({"v": 1, "op": "revoke", "server": SERVER_PUBLIC}).encode(), "bad_request"),
            ("extra member", json.dumps(dict(good, comment="x")).encode(), "bad_request"),
            ("id of 3 digits", json.dumps(dict(good, id="abc")).encode(), "bad_request"),
            ("id upper-case", json.dumps(dict(good, id="ABCD")).encode(), "bad_request"),
            ("id of 33 digits", json.dumps(dict(good, id="a" * 33)).encode(), "bad_request"),
            ("server key unpadded", json.dumps(dict(good, server=SERVER_PUBLIC[:-1])).encode(), "bad_request"),
            ("server key zero", json.dumps(dict(good, server=base64.b64encode(bytes(32)).decode())).encode(),
             "bad_request"),
            ("ttl too short", json.dumps({"v": 1, "op": "invite", "server": SERVER_PUBLIC, "ttl": 59}).encode(),
             "bad_request"),
            ("ttl too long", json.dumps({"v": 1, "op": "invite", "server": SERVER_PUBLIC,
                                         "ttl": 30 * 86400 + 1}).encode(), "bad_request"),
            ("ttl fractional", json.dumps({"v": 1, "op": "invite", "server": SERVER_PUBLIC, "ttl": 3600.5}).encode(),
             "bad_request"),
            ("huge number", b'{"v":1,"op":"invite","server":"' + SERVER_PUBLIC.encode() + b'","ttl":' +
             b"9" * 5000 + b"}", "bad_request"),
            ("name of 161 bytes", json.dumps({"v": 1, "op": "invite", "server": SERVER_PUBLIC,
                                              "name": "я" * 80 + "x"}).encode(), "bad_name"),
            ("name with LF", json.dumps({"v": 1, "op": "invite", "server": SERVER_PUBLIC, "name": "a\nb"}).encode(),
             "bad_name"),
            ("name with ESC", json.dumps({"v": 1, "op": "invite", "server": SERVER_PUBLIC,
                                          "name": "\x1b[2J"}).encode(), "bad_name"),
            ("name a lone surrogate", b'{"v":1,"op":"invite","server":"' + SERVER_PUBLIC.encode() +
             b'","name":"\\ud800"}', "bad_name"),
            ("token of 31 digits", json.dumps({"v": 1, "op": "redeem", "token": "0" * 31,
                                               "client_public_key": key(9), "preshared_key": key(8)}).encode(),
             "bad_request"),
            ("token upper-case", json.dumps({"v": 1, "op": "redeem", "token": "A" * 32,
                                             "client_public_key": key(9), "preshared_key": key(8)}).encode(),
             "bad_request"),
        ]
        for what, data, code in cases:
            with self.subTest(what):
                reply = f.service.handle(data, "tunnel", OWNER_ADDRESS)
                self.assertEqual((reply["ok"], reply["code"]), (False, code))
        # limits are inclusive: 160 bytes of name, 60 s and 30 days
        for members in ({"name": "я" * 80}, {"ttl": 60}, {"ttl": 30 * 86400}):
            with self.subTest(members):
                self.assertTrue(owner(f.service, op="invite", **members)["ok"])
        # nothing failed changed the state beyond those invitations
        self.assertEqual(len(f.state()["invites"]), 3)


class InvitationTest(unittest.TestCase):
    def test_invite_redeem_and_list(self):
        f = Fixture(self)
        answer = invite(f.service, name="Маша")
        self.assertEqual(set(answer), {"v", "ok", "id", "token", "expires"})
        self.assertEqual(answer["expires"], f.clock.now + 7 * 86400)
        self.assertRegex(answer["token"], "^[0-9a-f]{32}$")
        # only a digest of the token is kept
        self.assertNotIn(answer["token"], readFile(f.paths.state))

        f.clock.now += 100
        reply = redeem(f.service, answer["token"], NEW_KEYS[0])
        self.assertEqual(reply, {"v": 1, "ok": True, "server_ygg": "200:1234::1", "port": 51840,
                                 "address": "10.89.0.3/32", "server_public_key": SERVER_PUBLIC})
        state = f.state()
        self.assertEqual(state["invites"], {})
        (new_id, peer), = [(k, p) for k, p in state["peers"].items() if k != OWNER_ID]
        self.assertEqual(peer, {"public": NEW_KEYS[0][0], "psk": NEW_KEYS[0][1], "address": "10.89.0.3",
                                "name": "Маша", "created": f.clock.now, "owner": False,
                                "invited_by": OWNER_ID})
        # the running interface has the peer with its own preshared key; no key file is left
        self.assertEqual(f.wg.peers, {NEW_KEYS[0][0]: (NEW_KEYS[0][1], "10.89.0.3/32")})
        self.assertEqual(sorted(os.listdir(f.dir)), ["install.lock", "net", "network.json", "server.json",
                                                     "torvanes.conf"])
        self.assertEqual(stat.S_IMODE(os.stat(f.paths.state).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(f.paths.wg_config).st_mode), 0o600)
        # the configuration is the installer's for the same state
        self.assertEqual(readFile(f.paths.wg_config), inst.wireguardConfig(state))
        self.assertIn("PublicKey = " + NEW_KEYS[0][0], readFile(f.paths.wg_config))

        f.wg.stats = {OWNER: (f.clock.now - 5, 1000, 2000), NEW_KEYS[0][0]: (f.clock.now - 1, 30, 40)}
        listing = owner(f.service, op="list")
        self.assertEqual(listing["invites"], [])
        clients = {c["id"]: c for c in listing["clients"]}
        self.assertEqual(clients[OWNER_ID], {
            "id": OWNER_ID, "name": "", "address": OWNER_ADDRESS, "public_key": OWNER,
            "fingerprint": svc.fingerprint(OWNER), "created": 0, "handshake": f.clock.now - 5,
            "rx": 1000, "tx": 2000, "owner": True, "self": True})
        self.assertEqual(clients[new_id], {
            "id": new_id, "name": "Маша", "address": "10.89.0.3", "public_key": NEW_KEYS[0][0],
            "fingerprint": svc.fingerprint(NEW_KEYS[0][0]), "created": f.clock.now,
            "handshake": f.clock.now - 1, "rx": 30, "tx": 40, "owner": False, "self": False})
        self.assertRegex(clients[new_id]["fingerprint"], "^[0-9a-f]{16}$")

    def test_used_expired_and_unknown_tokens_get_one_answer(self):
        f = Fixture(self)
        used = invite(f.service)["token"]
        self.assertTrue(redeem(f.service, used, NEW_KEYS[0])["ok"])
        expiring = invite(f.service, ttl=3600)["token"]
        pending = invite(f.service)["token"]
        f.clock.now += 3600
        answers = [redeem(f.service, t, NEW_KEYS[1], source="200:7777::%d" % i)
                   for i, t in enumerate((used, expiring, "0" * 32))]
        self.assertEqual(answers[0]["code"], "invalid_token")
        self.assertEqual(answers, [answers[0]] * 3)
        # the one failing changed nothing; the pending one still works
        self.assertEqual(len(f.state()["peers"]), 2)
        self.assertEqual(redeem(f.service, pending, NEW_KEYS[1])["address"], "10.89.0.4/32")

    def test_a_failed_redeem_keeps_the_invitation(self):
        f = Fixture(self)
        token = invite(f.service)["token"]
        before = readFile(f.paths.state)
        # the owner's key, the server's key: refused, nothing changes
        for keys in ((OWNER, key(50)), (SERVER_PUBLIC, key(50))):
            self.assertEqual(redeem(f.service, token, keys)["code"], "key_taken")
        self.assertEqual(readFile(f.paths.state), before)
        # the running interface refuses the peer: both files are put back
        config = "[Interface]\nwritten by the installer\n"
        svc.atomicWrite(f.paths.wg_config, config)
        f.wg.fail_set = True
        self.assertEqual(redeem(f.service, token, NEW_KEYS[0])["code"], "internal")
        self.assertEqual(readFile(f.paths.state), before)
        self.assertEqual(readFile(f.paths.wg_config), config)
        f.wg.fail_set = False
        self.assertTrue(redeem(f.service, token, NEW_KEYS[0])["ok"])

    def test_interface_down(self):
        # the peer goes into the files; wg-quick brings it up with the interface
        f = Fixture(self, interface_up=False)
        token = invite(f.service)["token"]
        self.assertTrue(redeem(f.service, token, NEW_KEYS[0])["ok"])
        self.assertEqual(f.wg.calls, [])
        self.assertIn("PublicKey = " + NEW_KEYS[0][0], readFile(f.paths.wg_config))
        self.assertEqual([c["handshake"] for c in owner(f.service, op="list")["clients"]], [0, 0])

    def test_no_free_address(self):
        f = Fixture(self)
        state = f.state()
        for i in range(3, 255):
            state["peers"]["%032x" % i] = {"public": key(200), "psk": key(201), "address": "10.89.0.%d" % i}
        svc.atomicWrite(f.paths.state, svc.stateText(state))
        token = invite(f.service)["token"]
        self.assertEqual(redeem(f.service, token, NEW_KEYS[0])["code"], "no_addresses")
        self.assertEqual(len(f.state()["invites"]), 1)

    def test_pending_invitations(self):
        f = Fixture(self)
        for i in range(64):
            invite(f.service, name="n%d" % i, ttl=60 + i)
        self.assertEqual(owner(f.service, op="invite")["code"], "too_many_invites")
        listing = owner(f.service, op="list")["invites"]
        self.assertEqual(len(listing), 64)
        self.assertEqual(listing[0]["name"], "n0")
        self.assertEqual(set(listing[0]), {"id", "name", "created", "expires"})
        # expired ones leave the list at once and the state with the next change
        f.clock.now += 60
        self.assertEqual(len(owner(f.service, op="list")["invites"]), 63)
        invite(f.service)
        self.assertEqual(len(f.state()["invites"]), 64)


class OwnersTest(unittest.TestCase):
    def setUp(self):
        self.f = Fixture(self)
        token = invite(self.f.service, name="гость")["token"]
        self.guest = redeem(self.f.service, token, NEW_KEYS[0])["address"].split("/")[0]
        self.guest_id = [k for k in self.f.state()["peers"] if k != OWNER_ID][0]

    def test_a_client_that_is_no_owner_sees_itself_only(self):
        f = self.f
        listing = ask(f.service, "tunnel", self.guest, op="list")
        self.assertEqual([(c["id"], c["self"], c["owner"]) for c in listing["clients"]], [(self.guest_id, True, False)])
        self.assertEqual(listing["invites"], [])
        before = readFile(f.paths.state)
        for request in ({"op": "invite"}, {"op": "revoke", "id": OWNER_ID}, {"op": "rename", "id": OWNER_ID,
                                                                              "name": "x"},
                        {"op": "revoke", "id": self.guest_id}):
            with self.subTest(request):
                self.assertEqual(ask(f.service, "tunnel", self.guest, **request)["code"], "not_owner")
        self.assertEqual(readFile(f.paths.state), before)

    def test_who_asks(self):
        f = self.f
        cases = [
            # (listener, source, request, code)
            ("tunnel", "10.89.0.77", {"op": "list"}, "not_client"),
            ("tunnel", "10.89.0.1", {"op": "list"}, "not_client"),
            ("tunnel", OWNER_ADDRESS, {"op": "list", "server": key(99)}, "wrong_server"),
            ("tunnel", OWNER_ADDRESS, {"op": "invite", "server": key(99)}, "wrong_server"),
            ("overlay", "200:5555::1", {"op": "list"}, "tunnel_only"),
            ("overlay", OWNER_ADDRESS, {"op": "invite"}, "tunnel_only"),
            ("overlay", "200:5555::1", {"op": "revoke", "id": OWNER_ID}, "tunnel_only"),
        ]
        before = readFile(f.paths.state)
        for listener, source, request, code in cases:
            with self.subTest(listener=listener, source=source, request=request):
                self.assertEqual(ask(f.service, listener, source, **request)["code"], code)
        self.assertEqual(readFile(f.paths.state), before)

    def test_revoke(self):
        f = self.f
        self.assertEqual(f.wg.peers, {NEW_KEYS[0][0]: (NEW_KEYS[0][1], "10.89.0.3/32")})
        reply = owner(f.service, op="revoke", id=self.guest_id[:8])
        self.assertEqual(reply, {"v": 1, "ok": True, "id": self.guest_id, "kind": "client"})
        self.assertEqual(f.wg.peers, {})
        state = f.state()
        self.assertEqual(list(state["peers"]), [OWNER_ID])
        self.assertNotIn(NEW_KEYS[0][0], readFile(f.paths.wg_config))
        self.assertEqual([c["id"] for c in owner(f.service, op="list")["clients"]], [OWNER_ID])
        # the revoked client is nobody now
        self.assertEqual(ask(f.service, "tunnel", self.guest, op="list")["code"], "not_client")
        self.assertEqual(owner(f.service, op="revoke", id=self.guest_id)["code"], "not_found")
        # its address rests a week, for the installer too
        token = invite(f.service)["token"]
        self.assertEqual(redeem(f.service, token, NEW_KEYS[1])["address"], "10.89.0.4/32")
        self.assertEqual(inst.registerClient(f.state(), "c" * 32, key(60), key(61), f.clock.now), "10.89.0.5")
        f.clock.now += 7 * 86400
        self.assertEqual(inst.registerClient(f.state(), "c" * 32, key(60), key(61), f.clock.now), "10.89.0.3")
        token = invite(f.service)["token"]
        self.assertEqual(redeem(f.service, token, NEW_KEYS[2])["address"], "10.89.0.3/32")
        self.assertEqual(f.state()["retired"], [])

    def test_revoke_refusals_and_invitations(self):
        f = self.f
        self.assertEqual(owner(f.service, op="revoke", id=OWNER_ID)["code"], "self")
        # ids sharing a prefix
        pending = invite(f.service)
        state = f.state()
        state["invites"]["abcd" + "0" * 28] = state["invites"].pop(pending["id"])
        state["peers"]["abcd" + "1" * 28] = state["peers"].pop(self.guest_id)
        svc.atomicWrite(f.paths.state, svc.stateText(state))
        self.assertEqual(owner(f.service, op="revoke", id="abcd")["code"], "ambiguous")
        self.assertEqual(owner(f.service, op="revoke", id="ffff")["code"], "not_found")
        # revoking an invitation: its token is dead
        self.assertEqual(owner(f.service, op="revoke", id="abcd0")["kind"], "invite")
        self.assertEqual(redeem(f.service, pending["token"], NEW_KEYS[1])["code"], "invalid_token")
        self.assertEqual(owner(f.service, op="revoke", id="abcd")["kind"], "client")

    def test_rename(self):
        f = self.f
        pending = invite(f.service, name="old")
        self.assertTrue(owner(f.service, op="rename", id=self.guest_id, name="Пётр")["ok"])
        self.assertTrue(owner(f.service, op="rename", id=pending["id"][:6], name="")["ok"])
        self.assertTrue(owner(f.service, op="rename", id=OWNER_ID, name="я")["ok"])
        listing = owner(f.service, op="list")
        self.assertEqual(sorted(c["name"] for c in listing["clients"]), ["Пётр", "я"])
        self.assertEqual([i["name"] for i in listing["invites"]], [""])

    def test_an_owner_made_guest_is_checked_under_the_lock(self):
        # the requester's entry as it is when the change runs, not as it was read before
        f = self.f
        state = f.state()
        state["peers"][self.guest_id]["owner"] = True
        svc.atomicWrite(f.paths.state, svc.stateText(state))
        who = f.service.requester({"server": SERVER_PUBLIC}, self.guest)
        state["peers"][self.guest_id]["owner"] = False
        svc.atomicWrite(f.paths.state, svc.stateText(state))
        with self.assertRaises(svc.Refusal) as c:
            f.service.invite({}, who)
        self.assertEqual(c.exception.code, "not_owner")


class RateTest(unittest.TestCase):
    def test_redeem_attempts_are_limited(self):
        f = Fixture(self)
        for i in range(5):
            self.assertEqual(redeem(f.service, "0" * 32, NEW_KEYS[0])["code"], "invalid_token")
        self.assertEqual(redeem(f.service, "0" * 32, NEW_KEYS[0])["code"], "rate_limited")
        # a good token is refused too while the source is over its limit
        token = invite(f.service)["token"]
        self.assertEqual(redeem(f.service, token, NEW_KEYS[0])["code"], "rate_limited")
        # another source is not
        self.assertTrue(redeem(f.service, token, NEW_KEYS[0], source="200:6666::1")["ok"])
        f.rate_clock.now += 12
        self.assertEqual(redeem(f.service, "0" * 32, NEW_KEYS[1])["code"], "invalid_token")
        self.assertEqual(redeem(f.service, "0" * 32, NEW_KEYS[1])["code"], "rate_limited")
        # all sources together: 30 at once
        f.rate_clock.now += 1000
        codes = [redeem(f.service, "0" * 32, NEW_KEYS[2], source="200:8888::%x" % i)["code"] for i in range(31)]
        self.assertEqual(codes, ["invalid_token"] * 30 + ["rate_limited"])

    def test_sources_kept_are_bounded(self):
        limit = svc.RateLimit(Clock(0.0))
        for i in range(svc.RATE_SOURCES_KEPT):
            limit.sources["s%d" % i] = svc.Bucket(5, 12.0, 0.0)
            limit.sources["s%d" % i].level = 0.0
        self.assertFalse(limit.allow("new"))
        limit.clock.now = 60.0   # every bucket full again: forgotten
        self.assertTrue(limit.allow("new"))
        self.assertEqual(list(limit.sources), ["new"])


class LockTest(unittest.TestCase):
    def test_changes_wait_for_an_installation(self):
        f = Fixture(self)
        f.service.lock_wait = 0.3
        held = os.open(f.paths.lock, os.O_RDWR | os.O_CREAT, 0o600)
        self.addCleanup(os.close, held)
        fcntl.flock(held, fcntl.LOCK_EX)
        before = readFile(f.paths.state)
        self.assertEqual(owner(f.service, op="invite")["code"], "busy")
        self.assertEqual(readFile(f.paths.state), before)
        # reading needs no lock
        self.assertTrue(owner(f.service, op="list")["ok"])
        fcntl.flock(held, fcntl.LOCK_UN)
        self.assertTrue(owner(f.service, op="invite")["ok"])

    def test_a_malformed_state_is_never_overwritten(self):
        f = Fixture(self)
        for text in ("{", '{"private": "x"}', json.dumps({"private": "p", "public": "q", "peers": {"x": 1}}),
                     json.dumps({"private": "p", "public": "q", "peers": {}, "invites": []})):
            with self.subTest(text):
                svc.atomicWrite(f.paths.state, text)
                self.assertEqual(owner(f.service, op="invite")["code"], "internal")
                self.assertEqual(readFile(f.paths.state), text)


class ConcurrencyTest(unittest.TestCase):
    def test_concurrent_invites_and_redeems_lose_nothing(self):
        # two services on the same files, as two processes would be, and the
        # installer's registration in between
        f = Fixture(self)
        services = [f.service, f.newService(lock_wait=30.0)]
        for s in services:
            s.rate = svc.RateLimit(Clock(0.0))
            s.rate.allow = lambda source: True
        tokens, errors = [], []
        lock = threading.Lock()

        def inviter(s, n):
            for _ in range(n):
                r = owner(s, op="invite")
                with lock:
                    (tokens.append(r["token"]) if r["ok"] else errors.append(r))

        threads = [threading.Thread(target=inviter, args=(services[i % 2], 10)) for i in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        self.assertEqual(len(tokens), 60)
        self.assertEqual(len(f.state()["invites"]), 60)

        results = [None] * 60

        def redeemer(i):
            s = services[i % 2]
            results[i] = redeem(s, tokens[i], NEW_KEYS[i], source="200:9999::%x" % i)
            # and the same token once more, at the same time as the others
            again = redeem(s, tokens[i], NEW_KEYS[60 + i % 40], source="200:9999::%x" % i)
            assert again["code"] in ("invalid_token", "key_taken"), again

        threads = [threading.Thread(target=redeemer, args=(i,)) for i in range(60)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertTrue(all(r["ok"] for r in results), [r for r in results if not r["ok"]][:3])
        addresses = [r["address"] for r in results]
        self.assertEqual(len(set(addresses)), 60)
        state = f.state()
        self.assertEqual(state["invites"], {})
        self.assertEqual(len(state["peers"]), 61)
        self.assertEqual({p["public"] for p in state["peers"].values()}, {OWNER} | {k for k, _ in NEW_KEYS[:60]})
        self.assertEqual(readFile(f.paths.wg_config), inst.wireguardConfig(state))
        self.assertEqual(len(f.wg.peers), 60)


class ServedFixture(Fixture):
    """The service on loopback: 127.0.0.1 stands for the tunnel, ::1 for the overlay."""

    def __init__(self, test, request_time=5.0):
        super().__init__(test, owner_address="127.0.0.1", server="127.0.0.1", subnet="127.0.0.0/24",
                         endpoint="::1")
        self.tunnel = svc.listener(socket.AF_INET, ("127.0.0.1", 0))
        self.overlay = svc.listener(socket.AF_INET6, ("::1", 0))
        self.server = svc.Server(self.service, [(self.tunnel, "tunnel"), (self.overlay, "overlay")], request_time)
        self.thread = threading.Thread(target=self.server.serve)
        self.thread.start()
        test.addCleanup(self.close)

    def close(self):
        if self.thread.is_alive():
            self.server.stop()
            self.thread.join(30)
        self.tunnel.close()
        self.overlay.close()

    def address(self, kind):
        s = self.tunnel if kind == "tunnel" else self.overlay
        return s.getsockname()[:2]

    def connect(self, kind):
        family = socket.AF_INET if kind == "tunnel" else socket.AF_INET6
        c = socket.socket(family, socket.SOCK_STREAM)
        c.settimeout(20)
        c.connect(self.address(kind))
        return c

    def exchange(self, kind, data, close_after=True):
        """Sends data (the whole of it, then the end of the stream), returns the lines answered."""
        with self.connect(kind) as c:
            try:
                c.sendall(data)
                if close_after:
                    c.shutdown(socket.SHUT_WR)
            except (BrokenPipeError, ConnectionResetError):
                pass
            return receiveAll(c)


def receiveAll(c):
    out = b""
    while True:
        chunk = c.recv(65536)
        if not chunk:
            return out
        out += chunk


def line(request):
    return json.dumps(request).encode() + b"\n"


class ServerTest(unittest.TestCase):
    def test_one_request_one_answer(self):
        f = ServedFixture(self)
        listing = f.exchange("tunnel", line({"v": 1, "op": "list", "server": SERVER_PUBLIC}))
        self.assertTrue(listing.endswith(b"\n"))
        self.assertEqual(listing.count(b"\n"), 1)
        self.assertEqual([c["self"] for c in json.loads(listing)["clients"]], [True])
        # what follows the first line is not read
        answer = f.exchange("tunnel", line({"v": 1, "op": "list", "server": SERVER_PUBLIC}) + b"garbage\n")
        self.assertTrue(json.loads(answer)["ok"])
        # the overlay may only redeem, and the end of the stream before the line feed is a cut request
        self.assertEqual(json.loads(f.exchange("overlay", line({"v": 1, "op": "list", "server": SERVER_PUBLIC})))
                         ["code"], "tunnel_only")
        self.assertEqual(json.loads(f.exchange("tunnel", b'{"v":1,"op":"list"}'))["code"], "truncated")
        # 4096 bytes with the line feed pass; one more is too large
        padded = b'{"v":1,"op":"list","server":"' + SERVER_PUBLIC.encode() + b'"}'
        padded += b" " * (4095 - len(padded)) + b"\n"
        self.assertTrue(json.loads(f.exchange("tunnel", padded))["ok"])
        self.assertEqual(json.loads(f.exchange("tunnel", b" " + padded))["code"], "too_large")

    def test_a_slow_request_is_cut_off(self):
        f = ServedFixture(self, request_time=0.5)
        with f.connect("tunnel") as c:
            c.sendall(b'{"v":1,')
            self.assertEqual(json.loads(receiveAll(c))["code"], "timeout")

    def test_connections_from_one_source_are_bounded(self):
        f = ServedFixture(self)
        held = [f.connect("tunnel") for _ in range(svc.CONNECTIONS_PER_SOURCE)]
        try:
            # the service has counted them once it answers a further one
            deadline = time.monotonic() + 20
            while True:
                with f.connect("tunnel") as extra:
                    extra.sendall(line({"v": 1, "op": "list", "server": SERVER_PUBLIC}))
                    answer = json.loads(receiveAll(extra))
                if answer.get("code") == "busy" or time.monotonic() > deadline:
                    break
            self.assertEqual(answer["code"], "busy")
        finally:
            for c in held:
                c.close()
        # once they are gone, requests are served again
        deadline = time.monotonic() + 20
        while json.loads(f.exchange("tunnel", line({"v": 1, "op": "list", "server": SERVER_PUBLIC})))\
                .get("code") == "busy" and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(json.loads(f.exchange("tunnel", line({"v": 1, "op": "list", "server": SERVER_PUBLIC})))["ok"])

    def test_malformed_oversized_and_truncated_requests(self):
        # Thousands of bad requests, each answered with one error line; the
        # service goes on serving and its state file stays whole.
        f = ServedFixture(self)
        f.service.rate = svc.RateLimit(Clock(0.0))   # no refill: most redeems meet the limit
        rng = random.Random(33)
        bases = [
            line({"v": 1, "op": "redeem", "token": "%032x" % rng.getrandbits(128),
                  "client_public_key": key(77), "preshared_key": key(78)}),
            line({"v": 1, "op": "revoke", "server": SERVER_PUBLIC, "id": "b" * 32}),
            line({"v": 1, "op": "rename", "server": SERVER_PUBLIC, "id": "c" * 32, "name": "имя"}),
        ]

        def mutated(data):
            data = bytearray(data)
            kind = rng.randrange(7)
            if kind == 0:      # flipped bytes
                for _ in range(rng.randint(1, 3)):
                    data[rng.randrange(len(data) - 1)] ^= 1 << rng.randrange(8)
            elif kind == 1:    # cut short
                data = data[:rng.randrange(len(data) - 1)]
            elif kind == 2:    # bytes inserted
                at = rng.randrange(len(data) - 1)
                data[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))
            elif kind == 3:    # oversized
                data = data[:-1] + b" " * rng.randint(4096, 9000) + b"\n"
            elif kind == 4:    # random bytes
                data = bytearray(rng.randbytes(rng.randint(0, 300))) + b"\n"
            elif kind == 5:    # a member dropped or doubled
                text = data.decode("utf-8", "replace")
                data = bytearray(text.replace(",", ",", 1).replace('"v":1,', rng.choice(['', '"v":1,"v":2,'])).encode())
            else:              # nesting within the size limit
                depth = rng.randint(100, 2000)
                data = bytearray(b"[" * depth + b"]" * depth + b"\n")
            return bytes(data)

        answers = 0
        codes = set()
        for i in range(3000):
            kind = "overlay" if i % 3 == 0 else "tunnel"
            base = bases[0] if kind == "overlay" else bases[1 + i % 2]
            data = mutated(base)
            raw = f.exchange(kind, data)
            self.assertTrue(raw.endswith(b"\n") and raw.count(b"\n") == 1, (data[:80], raw[:200]))
            answer = json.loads(raw)
            self.assertEqual(answer["v"], 1)
            self.assertIs(answer["ok"], False, (data[:200], answer))
            codes.add(answer["code"])
            answers += 1
        self.assertEqual(answers, 3000)
        self.assertLessEqual({"bad_request", "truncated", "too_large", "not_found", "rate_limited"}, codes)
        self.assertNotIn("internal", codes)
        # still serving, the state whole and unchanged but for what succeeds now
        state = f.state()
        self.assertEqual(list(state["peers"]), [OWNER_ID])
        reply = json.loads(f.exchange("tunnel", line({"v": 1, "op": "invite", "server": SERVER_PUBLIC})))
        self.assertTrue(reply["ok"])
        self.assertEqual(len(f.state()["invites"]), 1)

    def test_stop(self):
        f = ServedFixture(self)
        f.server.stop()
        f.thread.join(30)
        self.assertFalse(f.thread.is_alive())


class InstallerTest(unittest.TestCase):
    def test_the_request_carries_the_service(self):
        text = b"#!/usr/bin/python3\nprint('clients')\n"
        self.assertEqual(inst.clientsServiceOf({"clients": base64.b64encode(text).decode()}), text)
        self.assertIsNone(inst.clientsServiceOf({}))
        with self.assertRaises(ValueError):
            inst.clientsServiceOf({"clients": "not base64!"})
        with self.assertRaises(inst.InstallError):
            inst.clientsServiceOf({"clients": base64.b64encode(b"x" * 131073).decode()})

    def test_the_installer_marks_its_clients(self):
        state = {"peers": {}}
        self.assertEqual(inst.registerClient(state, "d" * 32, key(40), key(41), 1234), "10.89.0.2")
        peer = state["peers"]["d" * 32]
        self.assertEqual(peer["created"], 1234)
        self.assertTrue(svc.isOwner(peer))

    def test_the_unit_runs_the_installed_program(self):
        self.assertIn("ExecStart=/usr/bin/python3 -I " + inst.CLIENTS_FILE + "\n", inst.CLIENTS_UNIT_TEXT)
        self.assertEqual(svc.STATE_FILE, inst.STATE_FILE)
        self.assertEqual(svc.NETWORK_FILE, inst.NETWORK_FILE)
        self.assertEqual(svc.WG_CONFIG, inst.WG_CONFIG)
        self.assertEqual(svc.LOCK_FILE, inst.LOCK_FILE)
        self.assertEqual(svc.HOOK_FILE, inst.HOOK_FILE)


if __name__ == "__main__":
    unittest.main()
