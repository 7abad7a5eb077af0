#!/usr/bin/python3
# Torvane server clients service.
#
# Installed by the installer as /usr/local/libexec/torvane-server-clients and
# run by systemd (torvane-clients.service) as root. It listens on TCP port
# 51841 of two addresses only: the server's Yggdrasil address (for anyone on
# the overlay, who may only redeem an invitation) and its tunnel address
# 10.89.0.1 (for the server's WireGuard clients). A request that comes through
# the tunnel is the client's whose tunnel address sent it: WireGuard accepts a
# source address only from the peer it belongs to. The clients the installer
# registered are owners; an owner lists the clients, invites, revokes and
# renames; any other client sees itself only.
#
# The protocol, version 1: the client sends one JSON object and a line feed
# (4096 bytes at most, within 10 seconds), the service answers one JSON object
# and a line feed and closes the connection. Every request has "v": 1 and
# "op"; every answer has "v": 1 and "ok", and when "ok" is false a "code" and
# an English "detail". The operations and their members are described in
# docs/server.md of the Torvane sources.
#
# The state is the installer's /etc/torvane/server.json: the peers (each
# client's public key, preshared key and address, with a name, the time it was
# added and whether it is an owner), the pending invitations (only a digest of
# each token is kept) and the addresses of revoked clients, which are not
# handed out again for a week. It is changed only under the installer's lock,
# replaced atomically, and /etc/wireguard/torvanes.conf is written from it;
# the running interface gets the change with `wg set`.
#
# Python 3.10 or later, standard library only.

import binascii
import base64
import errno
import fcntl
import hashlib
import hmac
import ipaddress
import json
import os
import re
import secrets
import selectors
import signal
import socket
import subprocess
import stat
import sys
import tempfile
import threading
import time

VERSION = 1
PORT = 51841
INTERFACE = "torvanes"
FIRST_CLIENT = 2
LAST_CLIENT = 254
HOOK_FILE = "/usr/local/libexec/torvane-server-hook"

STATE_FILE = "/etc/torvane/server.json"
NETWORK_FILE = "/etc/torvane/network.json"
WG_CONFIG = "/etc/wireguard/torvanes.conf"
# The installer's lock, in a folder of root's alone.
LOCK_FILE = "/run/torvane/install.lock"

REQUEST_LIMIT = 4096          # bytes of one request, its line feed included
REPLY_LIMIT = 262144          # bytes of one answer (253 clients fit many times)
REQUEST_TIME = 10.0           # seconds for a whole request to arrive
CONNECTIONS_MAX = 32          # connections served at once
CONNECTIONS_PER_SOURCE = 4    # of them from one address
LOCK_WAIT = 20.0              # seconds a change waits for the lock (an installation holds it)
NAME_LIMIT = 160              # bytes of a name, as a profile's name
INVITES_MAX = 64              # pending invitations
TTL_DEFAULT = 7 * 86400
TTL_MIN = 60
TTL_MAX = 30 * 86400
RETIRE_SECONDS = 7 * 86400    # a revoked client's address rests this long
# Redeeming: a burst of 5 and one more every 12 s per source address, a burst
# of 30 and one more every 2 s for all sources together.
RATE_SOURCE = (5, 12.0)
RATE_ALL = (30, 2.0)
RATE_SOURCES_KEPT = 4096

HEX32 = re.compile(r"[0-9a-f]{32}")
ID_PREFIX = re.compile(r"[0-9a-f]{4,32}")
BASE64 = re.compile(r"[A-Za-z0-9+/]{43}=")

OPS_OVERLAY = {"redeem"}
OPS_TUNNEL = {"redeem", "list", "invite", "revoke", "rename"}
MEMBERS = {
    "redeem": ({"token", "client_public_key", "preshared_key"}, set()),
    "list": ({"server"}, set()),
    "invite": ({"server"}, {"name", "ttl"}),
    "revoke": ({"server", "id"}, set()),
    "rename": ({"server", "id", "name"}, set()),
}


class Refusal(Exception):
    """An answer with ok false: a stable code and an English detail."""

    def __init__(self, code, detail):
        super().__init__(detail)
        self.code = code
        self.detail = detail


def log(text):
    try:
        sys.stderr.write(text + "\n")
        sys.stderr.flush()
    except (OSError, ValueError):
        pass


# ---------------------------------------------------------------- programs

def run(args, check=True):
    """Runs a program without a shell; returns (status, stdout)."""
    try:
        r = subprocess.run(args, capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=30)
        status, out = r.returncode, r.stdout
    except (OSError, subprocess.TimeoutExpired):
        status, out = 127, ""
    if check and status != 0:
        raise Refusal("internal", "command failed: " + args[0])
    return status, out


# ---------------------------------------------------------------- files

def atomicWrite(path, text, mode=0o600):
    """Replaces path with text: a temporary file beside it, synced, renamed over it."""
    data = text.encode("utf-8") if isinstance(text, str) else text
    directory = os.path.dirname(path) or "."
    fd, tmp = tempfile.mkstemp(prefix=".torvane-", dir=directory)
    try:
        os.fchmod(fd, mode)
        view = memoryview(data)
        while view:
            n = os.write(fd, view)
            view = view[n:]
        os.fsync(fd)
        os.close(fd)
        fd = -1
        os.rename(tmp, path)
    except BaseException:
        if fd >= 0:
            os.close(fd)
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
    try:
        dfd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    except OSError:
        return
    try:
        os.fsync(dfd)
    except OSError:
        pass
    finally:
        os.close(dfd)


def readText(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return None


def restoreFile(path, text, mode=0o600):
    if text is None:
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
    else:
        atomicWrite(path, text, mode)


# ---------------------------------------------------------------- state

def isText(v):
    return isinstance(v, str)


def isTime(v):
    return isinstance(v, int) and not isinstance(v, bool) and v >= 0


def loadState(text):
    """The installer's state with the members this service adds; ValueError when malformed."""
    state = json.loads(text)
    if (not isinstance(state, dict) or not isText(state.get("private")) or not isText(state.get("public"))
            or not isinstance(state.get("peers"), dict)):
        raise ValueError("malformed server state")
    for ident, peer in state["peers"].items():
        if (not isinstance(peer, dict) or not all(isText(peer.get(k)) for k in ("public", "psk", "address"))):
            raise ValueError("malformed peer " + ident)
    invites = state.setdefault("invites", {})
    retired = state.setdefault("retired", [])
    if not isinstance(invites, dict) or not isinstance(retired, list):
        raise ValueError("malformed server state")
    for invite in invites.values():
        if (not isinstance(invite, dict) or not isText(invite.get("hash")) or not isText(invite.get("name"))
                or not isTime(invite.get("expires")) or not isTime(invite.get("created"))):
            raise ValueError("malformed invitation")
    for entry in retired:
        if not isinstance(entry, dict) or not isText(entry.get("address")) or not isTime(entry.get("until")):
            raise ValueError("malformed retired address")
    return state


def stateText(state):
    return json.dumps(state, indent=2) + "\n"


def isOwner(peer):
    # The installer's clients carry no flag; invited ones carry "owner": false.
    return peer.get("owner", True) is not False


def readSettings(path):
    with open(path, encoding="utf-8") as f:
        settings = json.load(f)
    if not isinstance(settings, dict):
        raise ValueError("settings are not an object")
    port = settings.get("port")
    if not isinstance(port, int) or isinstance(port, bool) or not 1 <= port <= 65535:
        raise ValueError("invalid port in settings")
    endpoint = ipaddress.IPv6Address(settings.get("endpoint"))
    server = ipaddress.IPv4Address(settings.get("server"))
    subnet = ipaddress.IPv4Network(settings.get("subnet"))
    if server not in subnet:
        raise ValueError("server address outside the subnet")
    return {"port": port, "endpoint": str(endpoint), "server": str(server), "subnet": subnet}


def wireguardConfig(state, settings):
    """The interface's configuration, as the installer writes it."""
    lines = ["[Interface]",
             "Address = " + settings["server"] + "/" + str(settings["subnet"].prefixlen),
             "ListenPort = " + str(settings["port"]),
             "MTU = 1200",
             "PrivateKey = " + state["private"],
             "PostUp = /usr/bin/python3 " + HOOK_FILE + " up",
             "PostDown = /usr/bin/python3 " + HOOK_FILE + " down"]
    for peer in state["peers"].values():
        lines += ["", "[Peer]",
                  "PublicKey = " + peer["public"],
                  "PresharedKey = " + peer["psk"],
                  "AllowedIPs = " + peer["address"] + "/32"]
    return "\n".join(lines) + "\n"


def freeAddress(state, subnet, now):
    """The lowest client address neither in use nor resting after a revocation."""
    taken = {p["address"] for p in state["peers"].values()}
    taken |= {r["address"] for r in state["retired"] if r["until"] > now}
    for host in range(FIRST_CLIENT, LAST_CLIENT + 1):
        address = str(subnet.network_address + host)
        if address not in taken:
            return address
    return None


def purge(state, now):
    """Drops expired invitations and addresses that have rested long enough."""
    state["invites"] = {k: v for k, v in state["invites"].items() if v["expires"] > now}
    state["retired"] = [r for r in state["retired"] if r["until"] > now]


def tokenHash(token):
    return hashlib.sha256(token).hexdigest()


def fingerprint(public):
    """Sixteen hex digits of the SHA-256 of the key's 32 bytes."""
    try:
        raw = base64.b64decode(public, validate=True)
    except (binascii.Error, ValueError):
        raw = public.encode("utf-8")
    return hashlib.sha256(raw).hexdigest()[:16]


# ---------------------------------------------------------------- checking requests

def validKey(text):
    if not isText(text) or not BASE64.fullmatch(text):
        return False
    raw = base64.b64decode(text, validate=True)
    return len(raw) == 32 and any(raw)


def validName(text):
    if not isText(text):
        return False
    try:
        raw = text.encode("utf-8")
    except UnicodeEncodeError:   # lone surrogates from \ud800 escapes
        return False
    return len(raw) <= NAME_LIMIT and not any(ord(c) < 0x20 or ord(c) == 0x7f for c in text)


def parseRequest(data):
    """The request object from the bytes before the line feed; Refusal when it is not one."""
    try:
        text = data.decode("utf-8")
        request = json.loads(text)
    except (UnicodeDecodeError, ValueError, RecursionError):
        raise Refusal("bad_request", "not a JSON object")
    if not isinstance(request, dict):
        raise Refusal("bad_request", "not a JSON object")
    v = request.get("v")
    if not isinstance(v, int) or isinstance(v, bool):
        raise Refusal("bad_request", "no protocol version")
    if v != VERSION:
        raise Refusal("version", "protocol version 1 only")
    op = request.get("op")
    if not isText(op) or op not in MEMBERS:
        raise Refusal("unknown_op", "unknown operation")
    required, optional = MEMBERS[op]
    members = set(request) - {"v", "op"}
    if not required <= members or members - required - optional:
        raise Refusal("bad_request", "members of " + op)
    checks = {
        "token": lambda x: isText(x) and HEX32.fullmatch(x),
        "client_public_key": validKey,
        "preshared_key": validKey,
        "server": validKey,
        "id": lambda x: isText(x) and ID_PREFIX.fullmatch(x),
        "name": validName,
        "ttl": lambda x: isinstance(x, int) and not isinstance(x, bool) and TTL_MIN <= x <= TTL_MAX,
    }
    for key in members:
        if not checks[key](request[key]):
            raise Refusal("bad_name" if key == "name" else "bad_request", "invalid " + key)
    return request


# ---------------------------------------------------------------- rate limits

class Bucket:
    def __init__(self, burst, every, now):
        self.level = float(burst)
        self.burst = burst
        self.every = every
        self.at = now

    def refill(self, now):
        if now > self.at:
            self.level = min(float(self.burst), self.level + (now - self.at) / self.every)
        self.at = now

    def take(self, now):
        self.refill(now)
        if self.level < 1.0:
            return False
        self.level -= 1.0
        return True


class RateLimit:
    """Redeem attempts per source address and for all sources together."""

    def __init__(self, clock):
        self.clock = clock
        self.lock = threading.Lock()
        self.sources = {}
        self.all = Bucket(RATE_ALL[0], RATE_ALL[1], clock())

    def allow(self, source):
        now = self.clock()
        with self.lock:
            bucket = self.sources.get(source)
            if bucket is None:
                if len(self.sources) >= RATE_SOURCES_KEPT:
                    # a source whose bucket is full again carries no memory worth keeping
                    for key, old in list(self.sources.items()):
                        old.refill(now)
                        if old.level >= old.burst:
                            del self.sources[key]
                    if len(self.sources) >= RATE_SOURCES_KEPT:
                        return False
                bucket = self.sources[source] = Bucket(RATE_SOURCE[0], RATE_SOURCE[1], now)
            bucket.refill(now)
            if bucket.level < 1.0 or not self.all.take(now):
                return False
            bucket.level -= 1.0
            return True


# ---------------------------------------------------------------- the service

class Paths:
    def __init__(self, state=STATE_FILE, network=NETWORK_FILE, wg_config=WG_CONFIG, lock=LOCK_FILE,
                 interface_dir="/sys/class/net"):
        self.state = state
        self.network = network
        self.wg_config = wg_config
        self.lock = lock
        self.interface_dir = interface_dir


class Service:
    """What the requests do; no sockets here (the tests call it directly)."""

    def __init__(self, paths=None, run=run, clock=time.time, lock_wait=LOCK_WAIT):
        self.paths = paths or Paths()
        self.run = run
        self.clock = clock
        self.lock_wait = lock_wait
        self.mutex = threading.Lock()
        self.rate = RateLimit(time.monotonic)

    # -------------------------------------------------------- reading

    def settings(self):
        try:
            return readSettings(self.paths.network)
        except (OSError, ValueError):
            raise Refusal("internal", "server settings unreadable")

    def state(self):
        text = readText(self.paths.state)
        if text is None:
            raise Refusal("internal", "no server state")
        try:
            return loadState(text)
        except ValueError:
            raise Refusal("internal", "server state malformed")

    def interfaceUp(self):
        return os.path.exists(os.path.join(self.paths.interface_dir, INTERFACE))

    def wgStats(self):
        """{public key: (handshake, rx, tx)} of the running interface; empty when it is down."""
        stats = {}
        if not self.interfaceUp():
            return stats
        status, out = self.run(["wg", "show", INTERFACE, "latest-handshakes"], check=False)
        if status == 0:
            for line in out.splitlines():
                parts = line.split("\t")
                if len(parts) == 2 and parts[1].isdigit():
                    stats[parts[0]] = [int(parts[1]), 0, 0]
        status, out = self.run(["wg", "show", INTERFACE, "transfer"], check=False)
        if status == 0:
            for line in out.splitlines():
                parts = line.split("\t")
                if len(parts) == 3 and parts[1].isdigit() and parts[2].isdigit():
                    entry = stats.setdefault(parts[0], [0, 0, 0])
                    entry[1], entry[2] = int(parts[1]), int(parts[2])
        return stats

    # -------------------------------------------------------- changing

    def takeLock(self):
        """The installer's lock, waited for at most lock_wait seconds.

        As the installer does: the folder must be this user's alone and the
        lock a regular file of this user's, opened without following a link.
        """
        me = os.geteuid()
        directory = os.path.dirname(self.paths.lock)
        try:
            try:
                os.mkdir(directory, 0o700)
            except FileExistsError:
                pass
            st = os.lstat(directory)
            if not stat.S_ISDIR(st.st_mode) or st.st_uid != me or st.st_mode & 0o022:
                raise Refusal("internal", "lock unavailable")
            fd = os.open(self.paths.lock, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC,
                         0o600)
        except OSError:
            raise Refusal("internal", "lock unavailable")
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode) or st.st_uid != me:
            os.close(fd)
            raise Refusal("internal", "lock unavailable")
        end = time.monotonic() + self.lock_wait
        while True:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return fd
            except BlockingIOError:
                if time.monotonic() >= end:
                    os.close(fd)
                    raise Refusal("busy", "an installation holds the server's lock")
                time.sleep(0.05)
            except OSError:
                os.close(fd)
                raise Refusal("internal", "lock unavailable")

    def change(self, work):
        """Runs work(state, settings, now) under the locks; writes what it changed.

        work returns (result, live): live is a list of `wg set` argument
        lists for the running interface, run after the files are written. Any
        failure puts both files back and raises.
        """
        with self.mutex:
            fd = self.takeLock()
            try:
                settings = self.settings()
                previous_state = readText(self.paths.state)
                if previous_state is None:
                    raise Refusal("internal", "no server state")
                try:
                    state = loadState(previous_state)
                except ValueError:
                    raise Refusal("internal", "server state malformed")
                now = int(self.clock())
                purge(state, now)
                result, live = work(state, settings, now)
                previous_config = readText(self.paths.wg_config)
                try:
                    atomicWrite(self.paths.state, stateText(state), 0o600)
                    atomicWrite(self.paths.wg_config, wireguardConfig(state, settings), 0o600)
                    if live and self.interfaceUp():
                        for args in live:
                            self.applyLive(args)
                except BaseException:
                    try:
                        restoreFile(self.paths.state, previous_state)
                        restoreFile(self.paths.wg_config, previous_config)
                    except Exception:
                        pass
                    raise
                return result
            finally:
                os.close(fd)

    def applyLive(self, change):
        """`wg set` for one peer: ("add", public, psk, address) or ("remove", public)."""
        if change[0] == "remove":
            self.run(["wg", "set", INTERFACE, "peer", change[1], "remove"])
            return
        _, public, psk, address = change
        directory = os.path.dirname(self.paths.state) or "."
        fd, tmp = tempfile.mkstemp(prefix=".torvane-psk-", dir=directory)
        try:
            os.fchmod(fd, 0o600)
            with os.fdopen(fd, "w", encoding="ascii") as f:
                f.write(psk + "\n")
            self.run(["wg", "set", INTERFACE, "peer", public, "preshared-key", tmp,
                      "allowed-ips", address + "/32"])
        finally:
            try:
                os.unlink(tmp)
            except FileNotFoundError:
                pass

    # -------------------------------------------------------- requests

    def handle(self, data, listener, source):
        """The answer object to one request (the bytes before its line feed)."""
        try:
            request = parseRequest(data)
            op = request["op"]
            if op not in (OPS_OVERLAY if listener == "overlay" else OPS_TUNNEL):
                raise Refusal("tunnel_only", "only through the tunnel")
            if op == "redeem":
                answer = self.redeem(request, source)
            else:
                answer = getattr(self, op)(request, self.requester(request, source))
            reply = {"v": VERSION, "ok": True}
            reply.update(answer)
            return reply
        except Refusal as r:
            return {"v": VERSION, "ok": False, "code": r.code, "detail": r.detail}
        except Exception:
            return {"v": VERSION, "ok": False, "code": "internal", "detail": "internal error"}

    def requester(self, request, source):
        """(id, peer, state) of the client whose tunnel address sent the request."""
        state = self.state()
        for ident, peer in state["peers"].items():
            if peer["address"] == source:
                break
        else:
            raise Refusal("not_client", "not a client of this server")
        if not hmac.compare_digest(request["server"], state["public"]):
            raise Refusal("wrong_server", "the request names another server")
        return ident, peer, state

    @staticmethod
    def needOwner(who, state=None):
        """Refuses a requester who is not an owner (in state, when given: as it is under the lock)."""
        peer = who[1] if state is None else state["peers"].get(who[0])
        if peer is None:
            raise Refusal("not_client", "not a client of this server")
        if not isOwner(peer):
            raise Refusal("not_owner", "only an owner may do this")

    @staticmethod
    def find(state, prefix):
        """("peer" or "invite", full id) of the one entry whose id begins with prefix."""
        found = [("peer", k) for k in state["peers"] if k.startswith(prefix)]
        found += [("invite", k) for k in state["invites"] if k.startswith(prefix)]
        if not found:
            raise Refusal("not_found", "no such client or invitation")
        if len(found) > 1:
            raise Refusal("ambiguous", "more than one entry has this id")
        return found[0]

    def redeem(self, request, source):
        if not self.rate.allow(source):
            raise Refusal("rate_limited", "too many attempts; try later")
        digest = tokenHash(bytes.fromhex(request["token"]))
        public = request["client_public_key"]
        psk = request["preshared_key"]

        def work(state, settings, now):
            match = None
            for ident, invite in state["invites"].items():
                if hmac.compare_digest(invite["hash"], digest):
                    match = ident
            if match is None:
                raise Refusal("invalid_token", "the invitation is used, expired or unknown")
            if public == state["public"] or any(p["public"] == public for p in state["peers"].values()):
                raise Refusal("key_taken", "this key is a client already")
            address = freeAddress(state, settings["subnet"], now)
            if address is None:
                raise Refusal("no_addresses", "no free client address")
            invite = state["invites"].pop(match)
            ident = secrets.token_hex(16)
            state["peers"][ident] = {"public": public, "psk": psk, "address": address,
                                     "name": invite["name"], "created": now, "owner": False,
                                     "invited_by": invite.get("by", "")}
            answer = {"server_ygg": settings["endpoint"], "port": settings["port"],
                      "address": address + "/32", "server_public_key": state["public"]}
            return answer, [("add", public, psk, address)]

        answer = self.change(work)
        log("invitation redeemed: client at " + answer["address"])
        return answer

    def entry(self, ident, peer, stats, me):
        handshake, rx, tx = stats.get(peer["public"], (0, 0, 0))
        created = peer.get("created", 0)
        return {"id": ident, "name": peer.get("name", "") if isText(peer.get("name", "")) else "",
                "address": peer["address"], "public_key": peer["public"],
                "fingerprint": fingerprint(peer["public"]),
                "created": created if isTime(created) else 0,
                "handshake": handshake, "rx": rx, "tx": tx, "owner": isOwner(peer), "self": ident == me}

    def list(self, request, who):
        me, peer, state = who
        stats = self.wgStats()
        if not isOwner(peer):
            return {"clients": [self.entry(me, peer, stats, me)], "invites": []}
        now = int(self.clock())
        clients = [self.entry(k, p, stats, me) for k, p in state["peers"].items()]
        invites = [{"id": k, "name": v["name"], "created": v["created"], "expires": v["expires"]}
                   for k, v in state["invites"].items() if v["expires"] > now]
        return {"clients": clients, "invites": invites}

    def invite(self, request, who):
        self.needOwner(who)
        name = request.get("name", "")
        ttl = request.get("ttl", TTL_DEFAULT)
        token = secrets.token_bytes(16)

        def work(state, settings, now):
            self.needOwner(who, state)
            if len(state["invites"]) >= INVITES_MAX:
                raise Refusal("too_many_invites", "too many pending invitations")
            ident = secrets.token_hex(16)
            state["invites"][ident] = {"hash": tokenHash(token), "name": name, "created": now,
                                       "expires": now + ttl, "by": who[0]}
            return {"id": ident, "token": token.hex(), "expires": now + ttl}, []

        return self.change(work)

    def revoke(self, request, who):
        self.needOwner(who)

        def work(state, settings, now):
            self.needOwner(who, state)
            kind, ident = self.find(state, request["id"])
            if kind == "invite":
                del state["invites"][ident]
                return {"id": ident, "kind": "invite"}, []
            if ident == who[0]:
                raise Refusal("self", "a client cannot revoke itself")
            peer = state["peers"].pop(ident)
            state["retired"].append({"address": peer["address"], "until": now + RETIRE_SECONDS})
            return {"id": ident, "kind": "client"}, [("remove", peer["public"])]

        answer = self.change(work)
        if answer["kind"] == "client":
            log("client revoked: " + answer["id"])
        return answer

    def rename(self, request, who):
        self.needOwner(who)

        def work(state, settings, now):
            self.needOwner(who, state)
            kind, ident = self.find(state, request["id"])
            (state["peers"] if kind == "peer" else state["invites"])[ident]["name"] = request["name"]
            return {"id": ident}, []

        return self.change(work)


# ---------------------------------------------------------------- sockets

FREEBIND = (getattr(socket, "IP_FREEBIND", 15))
IPV6_FREEBIND = 78


def listener(family, address):
    """A listening socket on an address that may not exist yet (the tunnel comes and goes)."""
    s = socket.socket(family, socket.SOCK_STREAM)
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if family == socket.AF_INET6:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            try:
                s.setsockopt(socket.IPPROTO_IPV6, IPV6_FREEBIND, 1)
            except OSError:
                s.setsockopt(socket.SOL_IP, FREEBIND, 1)
        else:
            s.setsockopt(socket.SOL_IP, FREEBIND, 1)
        s.bind(address)
        s.listen(64)
        s.setblocking(False)
        return s
    except BaseException:
        s.close()
        raise


def readRequest(conn, limit=REQUEST_LIMIT, seconds=REQUEST_TIME):
    """The bytes before the first line feed; Refusal when too long, cut short or too slow."""
    end = time.monotonic() + seconds
    data = b""
    while True:
        newline = data.find(b"\n")
        if newline >= 0:
            if newline + 1 > limit:
                raise Refusal("too_large", "request over 4096 bytes")
            return data[:newline]
        if len(data) >= limit:
            raise Refusal("too_large", "request over 4096 bytes")
        left = end - time.monotonic()
        if left <= 0:
            raise Refusal("timeout", "request not complete in time")
        conn.settimeout(left)
        try:
            chunk = conn.recv(limit + 1 - len(data))
        except socket.timeout:
            raise Refusal("timeout", "request not complete in time")
        if not chunk:
            raise Refusal("truncated", "request ended before its line feed")
        data += chunk


def answerBytes(reply):
    data = json.dumps(reply, ensure_ascii=False, separators=(",", ":")).encode("utf-8") + b"\n"
    if len(data) > REPLY_LIMIT:
        data = json.dumps({"v": VERSION, "ok": False, "code": "internal",
                           "detail": "answer too large"}).encode("utf-8") + b"\n"
    return data


DRAIN_LIMIT = 65536
DRAIN_TIME = 2.0
CLOSING_MAX = 256             # refused connections drained at once


def sendAll(conn, data, seconds=REQUEST_TIME):
    """Sends the answer, then reads what the client still sends until it closes.

    Closing a socket with unread input resets the connection, and a reset may
    reach the client before it has read the answer: so the rest of an
    oversized request is read and dropped first (a little, for a short while).
    """
    try:
        conn.settimeout(seconds)
        conn.sendall(data)
        conn.shutdown(socket.SHUT_WR)
        end = time.monotonic() + DRAIN_TIME
        drained = 0
        while drained < DRAIN_LIMIT:
            left = end - time.monotonic()
            if left <= 0:
                break
            conn.settimeout(left)
            chunk = conn.recv(16384)
            if not chunk:
                break
            drained += len(chunk)
    except OSError:
        pass


class Server:
    """Accepts on the listening sockets and serves each connection on a thread of its own."""

    def __init__(self, service, listeners, request_time=REQUEST_TIME):
        self.service = service
        self.listeners = listeners     # [(socket, "overlay" or "tunnel")]
        self.request_time = request_time
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.active = {}               # source address: connections being served
        self.threads = set()
        self.closing = {}              # refused connections being drained: socket -> [deadline, bytes read]
        self.wake_r, self.wake_w = os.pipe()

    def stop(self):
        self.stopping.set()
        try:
            os.write(self.wake_w, b"x")
        except OSError:
            pass

    def serve(self):
        sel = selectors.DefaultSelector()
        for sock, kind in self.listeners:
            sel.register(sock, selectors.EVENT_READ, kind)
        sel.register(self.wake_r, selectors.EVENT_READ, None)
        try:
            while not self.stopping.is_set():
                timeout = None
                if self.closing:
                    timeout = max(0.0, min(d for d, _ in self.closing.values()) - time.monotonic())
                for key, _ in sel.select(timeout):
                    if key.data is None:
                        continue
                    if key.data == "closing":
                        self.drain(sel, key.fileobj)
                    else:
                        self.accept(sel, key.fileobj, key.data)
                now = time.monotonic()
                for conn in [c for c, (d, _) in self.closing.items() if d <= now]:
                    self.finish(sel, conn)
        finally:
            for conn in list(self.closing):
                self.finish(sel, conn)
            sel.close()
            for t in list(self.threads):
                t.join(self.request_time + 5)
            os.close(self.wake_r)
            os.close(self.wake_w)

    def refuse(self, sel, conn):
        """Answers "busy" and drains the connection in the accepting loop until the client closes it."""
        conn.setblocking(False)
        try:
            conn.send(answerBytes({"v": VERSION, "ok": False, "code": "busy", "detail": "too many connections"}))
            conn.shutdown(socket.SHUT_WR)
        except OSError:
            conn.close()
            return
        if len(self.closing) >= CLOSING_MAX:
            conn.close()
            return
        self.closing[conn] = [time.monotonic() + DRAIN_TIME, 0]
        sel.register(conn, selectors.EVENT_READ, "closing")

    def drain(self, sel, conn):
        entry = self.closing[conn]
        try:
            chunk = conn.recv(16384)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            chunk = b""
        entry[1] += len(chunk)
        if not chunk or entry[1] >= DRAIN_LIMIT:
            self.finish(sel, conn)

    def finish(self, sel, conn):
        del self.closing[conn]
        sel.unregister(conn)
        conn.close()

    def accept(self, sel, sock, kind):
        try:
            conn, peer = sock.accept()
        except (BlockingIOError, InterruptedError, ConnectionAbortedError):
            return
        except OSError as e:
            if e.errno in (errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM):
                time.sleep(0.1)
                return
            raise
        source = ipaddress.ip_address(peer[0].split("%")[0])
        source = str(source.ipv4_mapped or source) if source.version == 6 else str(source)
        with self.lock:
            total = sum(self.active.values())
            mine = self.active.get(source, 0)
            busy = total >= CONNECTIONS_MAX or mine >= CONNECTIONS_PER_SOURCE
            if not busy:
                self.active[source] = mine + 1
        if busy:
            self.refuse(sel, conn)
            return
        t = threading.Thread(target=self.connection, args=(conn, kind, source), daemon=True)
        with self.lock:
            self.threads.add(t)
        t.start()

    def connection(self, conn, kind, source):
        try:
            with conn:
                try:
                    data = readRequest(conn, REQUEST_LIMIT, self.request_time)
                    reply = self.service.handle(data, kind, source)
                except Refusal as r:
                    reply = {"v": VERSION, "ok": False, "code": r.code, "detail": r.detail}
                except OSError:
                    return
                sendAll(conn, answerBytes(reply), self.request_time)
        finally:
            with self.lock:
                left = self.active.get(source, 1) - 1
                if left > 0:
                    self.active[source] = left
                else:
                    self.active.pop(source, None)
                self.threads.discard(threading.current_thread())


def main():
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)
    service = Service()
    try:
        settings = readSettings(NETWORK_FILE)
    except (OSError, ValueError) as e:
        log("Torvane clients: settings unreadable: " + e.__class__.__name__)
        return 1
    try:
        listeners = [(listener(socket.AF_INET6, (settings["endpoint"], PORT)), "overlay"),
                     (listener(socket.AF_INET, (settings["server"], PORT)), "tunnel")]
    except OSError as e:
        log("Torvane clients: cannot listen: " + (e.strerror or e.__class__.__name__))
        return 1
    server = Server(service, listeners)
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda signum, frame: server.stop())
    log("Torvane clients: listening on [" + settings["endpoint"] + "]:" + str(PORT) + " and " +
        settings["server"] + ":" + str(PORT))
    server.serve()
    return 0


if __name__ == "__main__":
    sys.exit(main())
