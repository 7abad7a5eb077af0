#!/usr/bin/python3
# Torvane server installer.
#
# The client runs this text as root with `python3 -I -c`, the request (one JSON
# object) on standard input. It installs WireGuard and Yggdrasil (or adopts the
# node already there), keeps one WireGuard interface `torvanes` with a peer per
# client, installs the network hook the request carries, and answers with JSON
# lines on standard output: {"stage": ...} while it works, then either the
# result ({"server_ygg", "port", "address", "server_public_key"}) or
# {"error": ...} and exit status 1. Nothing else reaches standard output.
#
# Repository settings: the signed Yggdrasil package repository defaults to the
# project's official one. A root-owned file /etc/torvane/repository.json that
# nobody else may write, {"base": "http://host/", "fingerprint": "40 hex"},
# points the installer at another repository (test servers use it). The key's
# fingerprint is always checked.
#
# Python 3.10 or later, standard library only.

import base64
import binascii
import fcntl
import ipaddress
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

INTERFACE = "torvanes"
PORT = 51840
SUBNET = ipaddress.ip_network("10.89.0.0/24")
SERVER_ADDRESS = "10.89.0.1"
FIRST_CLIENT = 2
LAST_CLIENT = 254
REQUEST_LIMIT = 262144
HOOK_LIMIT = 131072
PEERS_MAX = 16
PEER_LENGTH_MAX = 2048
ADDRESS_TRIES = 60
OVERLAY = ipaddress.ip_network("200::/7")

STATE_DIR = "/etc/torvane"
STATE_FILE = "/etc/torvane/server.json"
NETWORK_FILE = "/etc/torvane/network.json"
REPOSITORY_FILE = "/etc/torvane/repository.json"
HOOK_FILE = "/usr/local/libexec/torvane-server-hook"
CLIENTS_FILE = "/usr/local/libexec/torvane-server-clients"
CLIENTS_UNIT = "torvane-clients.service"
CLIENTS_UNIT_FILE = "/etc/systemd/system/torvane-clients.service"
WG_DIR = "/etc/wireguard"
WG_CONFIG = "/etc/wireguard/torvanes.conf"
UNIT = "wg-quick@torvanes"
DROPIN_DIR = "/etc/systemd/system/wg-quick@torvanes.service.d"
DROPIN_FILE = DROPIN_DIR + "/yggdrasil.conf"
# Installations on one server take turns on this lock. Its folder is root's
# alone (a world-writable one such as /run/lock would let any local user hold
# the lock, or plant a link there); the hook keeps its state beside it.
LOCK_FILE = "/run/torvane/install.lock"
LOCK_WAIT = 600
KEYRING = "/usr/local/share/keyrings/torvane.gpg"
SOURCES = "/etc/apt/sources.list.d/torvane.list"
# A 0.5 node reads the first; 0.4 packages read the second.
NODE_CONFIGS = ("/etc/yggdrasil/yggdrasil.conf", "/etc/yggdrasil.conf")
NODE_CONFIG_FRESH = NODE_CONFIGS[0]
# Present from before the package step of a fresh install until the node has
# our configuration: the configuration found meanwhile is the package's own.
NODE_MARK = "/etc/torvane/fresh-node"
NODE_IFNAME = "torvane-ygg"

# The official repository and its signing key since 2025-11-11, as the
# Yggdrasil project's Debian install page gives them (installation-linux-deb.md
# of yggdrasil-network.github.io; checked 2027-01-04).
REPOSITORY_BASE = "https://neilalexander.s3.dualstack.eu-west-2.amazonaws.com/"
REPOSITORY_FINGERPRINT = "1C5162E133015D81A811239D1840CDAC6011C5EA"

STAGE_CHECK = "Установка WireGuard и проверка сервера…"
STAGE_YGGDRASIL = "Установка Yggdrasil из подписанного официального репозитория…"
STAGE_WIREGUARD = "Настройка отдельного интерфейса и клиента WireGuard…"

MSG_ROOT = "Нужен root или рабочий sudo."
MSG_PLATFORM = "Поддерживаются Debian/Ubuntu с systemd."
MSG_REQUEST_SIZE = "Слишком большой запрос."
MSG_ID = "Неверный идентификатор клиента."
MSG_KEY = "Неверный ключ клиента."
MSG_PEERS = "Неверные пиры."
MSG_HOOK_SIZE = "Слишком большой helper."
MSG_FINGERPRINT = "Отпечаток ключа репозитория Yggdrasil изменился."
MSG_VERSION = ("Нужна совместимая версия Yggdrasil 0.5.x; "
               "существующий узел автоматически не обновлялся.")
MSG_NO_ADDRESS = ("Yggdrasil не сообщил адрес. "
                  "Проверьте yggdrasil.service и его admin socket.")
MSG_FOREIGN_CONFIG = "torvanes.conf уже существует и не принадлежит этой установке."
MSG_PORT_TAKEN = "Порт UDP 51840 уже занят."
MSG_SUBNET_TAKEN = "Сеть 10.89.0.0/24 уже занята на сервере."
MSG_ID_TAKEN = "Идентификатор уже занят другим ключом."
MSG_NO_ADDRESSES = "Исчерпаны адреса клиентов."
MSG_LOCK_BUSY = ("Другая установка Torvane на этом сервере не закончилась за 10 минут; "
                 "повторите позже.")
MSG_LOCK_PLACE = ("Блокировка установки /run/torvane/install.lock недоступна: "
                  "папка или файл не принадлежат только root.")
MSG_GENERIC = ("Сервер не завершил установку. "
               "Проверьте журнал yggdrasil/WireGuard и доступ в интернет.")

APT_LOCK_WAIT = "DPkg::Lock::Timeout=600"
SYSTEM_PATH = ("/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin")


class InstallError(Exception):
    """A failure whose message is shown to the user as it is."""


def commandFailed(program):
    return InstallError("Не выполнена команда " + program +
                        ". Проверьте пакеты, сеть и права сервера.")


# ---------------------------------------------------------------- output

def emit(obj, out=None):
    out = out or sys.stdout.buffer
    out.write(json.dumps(obj, ensure_ascii=False).encode("utf-8") + b"\n")
    out.flush()


def stage(text):
    emit({"stage": text})


# ---------------------------------------------------------------- running programs

def environment():
    env = dict(os.environ)
    env["DEBIAN_FRONTEND"] = "noninteractive"
    # sudo and some SSH setups leave the sbin folders out; yggdrasil lives there
    parts = [p for p in env.get("PATH", "").split(":") if p]
    for p in SYSTEM_PATH:
        if p not in parts:
            parts.append(p)
    env["PATH"] = ":".join(parts)
    return env


def run(args, input=None, check=True):
    """Runs a program without a shell, output captured; returns stdout stripped."""
    if args[0] == "apt-get":
        # a fresh server's first automatic upgrade often holds the lock for minutes
        args = [args[0], "-o", APT_LOCK_WAIT] + list(args[1:])
    try:
        r = subprocess.run(args, input=input, capture_output=True, text=True,
                           stdin=None if input is not None else subprocess.DEVNULL,
                           env=environment())
    except OSError:
        if check:
            raise commandFailed(args[0])
        return ""
    if check and r.returncode != 0:
        raise commandFailed(args[0])
    return r.stdout.strip()


def found(program):
    return shutil.which(program, path=environment()["PATH"]) is not None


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
    syncDirectory(directory)


def syncDirectory(directory):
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
    """Puts back the earlier text of path, or removes it when there was none."""
    if text is None:
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
    else:
        atomicWrite(path, text, mode)


# ---------------------------------------------------------------- the install lock

class LockTimeout(Exception):
    pass


def takeLock(path=LOCK_FILE, wait=LOCK_WAIT):
    """Takes the exclusive install lock; returns its descriptor.

    The folder must be a real folder owned by this user (root) that nobody
    else may write, and the lock a regular file of this user's: it is opened
    without following a link and never truncated. Waits at most `wait`
    seconds for another installation.
    """
    me = os.geteuid()
    directory = os.path.dirname(path)
    try:
        os.mkdir(directory, 0o700)
    except FileExistsError:
        pass
    st = os.lstat(directory)
    if not stat.S_ISDIR(st.st_mode) or st.st_uid != me or st.st_mode & 0o022:
        raise InstallError(MSG_LOCK_PLACE)
    try:
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, 0o600)
    except OSError:
        raise InstallError(MSG_LOCK_PLACE)
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode) or st.st_uid != me:
            raise InstallError(MSG_LOCK_PLACE)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            waitForLock(fd, wait)
        return fd
    except BaseException:
        os.close(fd)
        raise


def waitForLock(fd, wait):
    """A blocking flock that a timer interrupts after `wait` seconds."""
    def expired(signum, frame):
        raise LockTimeout()
    previous = signal.signal(signal.SIGALRM, expired)
    try:
        signal.setitimer(signal.ITIMER_REAL, wait)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
    except LockTimeout:
        raise InstallError(MSG_LOCK_BUSY)
    finally:
        signal.signal(signal.SIGALRM, previous)


# ---------------------------------------------------------------- the request

HEX_ID = re.compile(r"[0-9a-f]{32}")
BASE64 = re.compile(r"(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?")


def strictBase64(text):
    """Standard base64 with padding and nothing else; None when it is not."""
    if not isinstance(text, str) or not BASE64.fullmatch(text):
        return None
    try:
        return base64.b64decode(text, validate=True)
    except (binascii.Error, ValueError):
        return None


def validKey(text):
    raw = strictBase64(text)
    return raw is not None and len(raw) == 32 and any(raw)


def readRequest(stream):
    text = stream.read(REQUEST_LIMIT + 1)
    if len(text) > REQUEST_LIMIT:
        raise InstallError(MSG_REQUEST_SIZE)
    return text


def checkRequest(text):
    """Parses and checks the request; returns (request, hook bytes)."""
    request = json.loads(text)
    if not isinstance(request, dict):
        raise ValueError("request is not an object")
    ident = request.get("id")
    if not isinstance(ident, str) or not HEX_ID.fullmatch(ident):
        raise InstallError(MSG_ID)
    if not validKey(request.get("client_public_key")) or not validKey(request.get("preshared_key")):
        raise InstallError(MSG_KEY)
    peers = request.get("peers")
    if (not isinstance(peers, list) or not 1 <= len(peers) <= PEERS_MAX
            or not all(isinstance(p, str) and "\n" not in p and len(p) <= PEER_LENGTH_MAX
                       for p in peers)):
        raise InstallError(MSG_PEERS)
    hook = strictBase64(request.get("hook"))
    if hook is None:
        raise ValueError("hook is not base64")
    if len(hook) > HOOK_LIMIT:
        raise InstallError(MSG_HOOK_SIZE)
    return request, hook


# ---------------------------------------------------------------- repository settings

def repositorySettings(path=REPOSITORY_FILE):
    """(base address, fingerprint): the defaults, or a root-owned settings file."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
    except FileNotFoundError:
        return REPOSITORY_BASE, REPOSITORY_FINGERPRINT
    with os.fdopen(fd, encoding="utf-8") as f:
        st = os.fstat(f.fileno())
        if not stat.S_ISREG(st.st_mode) or st.st_uid != 0 or st.st_mode & 0o022:
            raise ValueError("repository settings not owned by root alone")
        settings = json.load(f)
    base = settings.get("base")
    fingerprint = settings.get("fingerprint")
    if (not isinstance(base, str) or not re.fullmatch(r"https?://[^\s]+/", base)
            or not isinstance(fingerprint, str) or not re.fullmatch(r"[0-9A-Fa-f]{40}", fingerprint)):
        raise ValueError("malformed repository settings")
    return base, fingerprint


def repositoryKeyUrl(base):
    return base + "deb/key.txt"


def sourcesLine(base):
    # The packages lie under deb/ of the base address (dists/debian there).
    return "deb [signed-by=" + KEYRING + "] " + base + "deb/ debian yggdrasil\n"


def primaryKeys(listing):
    """The primary keys of a `gpg --with-colons` listing: (record type, fingerprint) in order."""
    keys = []
    want_fpr = False
    for line in listing.splitlines():
        fields = line.split(":")
        if fields[0] in ("pub", "sec"):
            keys.append((fields[0], None))
            want_fpr = True
        elif fields[0] == "fpr" and want_fpr and len(fields) > 9 and keys:
            keys[-1] = (keys[-1][0], fields[9].upper())
            want_fpr = False
        elif fields[0] in ("sub", "ssb", "uid", "uat", "sig", "rev"):
            want_fpr = False
    return keys


def keyMatches(listing, expected):
    """The listing holds exactly one primary key, the expected public one."""
    return primaryKeys(listing) == [("pub", expected.upper())]


def exportRepositoryKey(key_file, home, fingerprint, output, run=run):
    """Writes to output a keyring of the one key of key_file with the expected fingerprint.

    The key file may hold other keys as well (a repository re-issued with a
    new key may offer both); only the expected one is exported, as the
    repository's own install commands do (`gpg --export FINGERPRINT`). A file
    without it, or whose match is not a primary public key of its own, is
    refused with the fingerprint message.
    """
    listing = ""
    try:
        run(["gpg", "--homedir", home, "--batch", "--quiet", "--import", key_file], check=False)
        run(["gpg", "--homedir", home, "--batch", "--quiet", "--yes", "--output", output,
             "--export", fingerprint.upper()], check=False)
        if os.path.exists(output) and os.path.getsize(output) > 0:
            listing = run(["gpg", "--homedir", home, "--batch", "--show-keys", "--with-colons", output],
                          check=False)
    finally:
        run(["gpgconf", "--homedir", home, "--kill", "all"], check=False)
    if not keyMatches(listing, fingerprint):
        raise InstallError(MSG_FINGERPRINT)


# ---------------------------------------------------------------- Yggdrasil

def freshNodeConfig(generated, peers):
    config = json.loads(generated)
    if not isinstance(config, dict):
        raise ValueError("generated configuration is not an object")
    config["Peers"] = list(peers)
    config["Listen"] = []
    config["MulticastInterfaces"] = []
    config["IfName"] = NODE_IFNAME
    return json.dumps(config, indent=2) + "\n"


def nodeConfigWithPeers(normalised, peers):
    """The configuration text with the request's peers, or None when it has peers already."""
    config = json.loads(normalised)
    if not isinstance(config, dict):
        raise ValueError("node configuration is not an object")
    if config.get("Peers"):
        return None
    config["Peers"] = list(peers)
    return json.dumps(config, indent=2) + "\n"


def unitConfigPath(exec_start, exists=os.path.exists):
    """The configuration file the node's unit reads.

    exec_start is `systemctl show -p ExecStart` of yggdrasil.service; when it
    names no -useconffile, the package paths are tried in order.
    """
    m = re.search(r"-useconffile\s+(/[^\s;]+)", exec_start or "")
    if m and exists(m.group(1)):
        return m.group(1)
    for path in NODE_CONFIGS:
        if exists(path):
            return path
    return None


def nodeAddress(output):
    """The overlay address from `yggdrasilctl -json getself`, or None."""
    try:
        answer = json.loads(output)
    except ValueError:
        return None
    if not isinstance(answer, dict):
        return None
    text = answer.get("address")
    if not text and isinstance(answer.get("response"), dict):
        text = answer["response"].get("address")
    if not isinstance(text, str):
        return None
    try:
        address = ipaddress.IPv6Address(text)
    except ValueError:
        return None
    return str(address) if address in OVERLAY else None


def installNodePackage():
    stage(STAGE_YGGDRASIL)
    base, fingerprint = repositorySettings()
    run(["apt-get", "install", "-y", "gnupg", "curl", "ca-certificates"])
    with tempfile.TemporaryDirectory(prefix="torvane-key-") as tmp:
        key = os.path.join(tmp, "key.asc")
        home = os.path.join(tmp, "gnupg")
        os.mkdir(home, 0o700)
        run(["curl", "--fail", "--location", "--connect-timeout", "20", "--max-time", "120",
             "--silent", "--show-error", "--output", key, repositoryKeyUrl(base)])
        keyring = os.path.join(tmp, "keyring.gpg")
        exportRepositoryKey(key, home, fingerprint, keyring)
        os.makedirs(os.path.dirname(KEYRING), exist_ok=True)
        with open(keyring, "rb") as f:
            atomicWrite(KEYRING, f.read(), 0o644)
    atomicWrite(SOURCES, sourcesLine(base), 0o644)
    run(["apt-get", "update"])
    run(["apt-get", "install", "-y", "yggdrasil"])


def writeFreshNodeConfig(peers):
    text = freshNodeConfig(run(["yggdrasil", "-genconf", "-json"]), peers)
    os.makedirs(os.path.dirname(NODE_CONFIG_FRESH), exist_ok=True)
    atomicWrite(NODE_CONFIG_FRESH, text, 0o640)
    try:
        import grp
        gid = grp.getgrnam("yggdrasil").gr_gid
    except (ImportError, KeyError):
        gid = 0
    os.chown(NODE_CONFIG_FRESH, 0, gid)


def addPeersToExistingNode(path, peers):
    normalised = run(["yggdrasil", "-normaliseconf", "-useconffile", path, "-json"])
    text = nodeConfigWithPeers(normalised, peers)
    if text is None:
        return
    st = os.stat(path)
    atomicWrite(path, text, stat.S_IMODE(st.st_mode))
    os.chown(path, st.st_uid, st.st_gid)
    for peer in peers:
        run(["yggdrasilctl", "-json", "addpeer", "uri=" + peer], check=False)


def markFreshNode():
    os.makedirs(os.path.dirname(NODE_MARK), mode=0o700, exist_ok=True)
    atomicWrite(NODE_MARK, "yggdrasil installed by Torvane; its configuration is still the package's\n")


def unmarkFreshNode():
    try:
        os.unlink(NODE_MARK)
    except FileNotFoundError:
        pass


def setUpYggdrasil(peers):
    fresh = not found("yggdrasil")
    if fresh:
        # The package's post-install may write a configuration of its own
        # (the upstream one runs -genconf and starts the node): a file there
        # before this step was left by an earlier node, one that appears
        # after it is the package's and gets our settings.
        if not any(os.path.lexists(p) for p in NODE_CONFIGS):
            markFreshNode()
        installNodePackage()
    if "0.5." not in run(["yggdrasil", "-version"]):
        raise InstallError(MSG_VERSION)
    existing = unitConfigPath(run(["systemctl", "show", "-p", "ExecStart", "yggdrasil"], check=False))
    if os.path.exists(NODE_MARK) or (fresh and existing is None):
        writeFreshNodeConfig(peers)
        run(["systemctl", "restart", "yggdrasil"])
        unmarkFreshNode()
        existing = None
    run(["systemctl", "enable", "--now", "yggdrasil"])
    if existing is not None:
        # A node of its own (or one whose configuration outlived its package):
        # its identity and settings stay; it only gets peers when it has none.
        addPeersToExistingNode(existing, peers)
    for attempt in range(ADDRESS_TRIES):
        address = nodeAddress(run(["yggdrasilctl", "-json", "getself"], check=False))
        if address:
            return address
        if attempt + 1 < ADDRESS_TRIES:
            time.sleep(1)
    raise InstallError(MSG_NO_ADDRESS)


# ---------------------------------------------------------------- WireGuard state

def routeOverlapsSubnet(routes_json, subnet=SUBNET):
    """True when a non-default IPv4 route of `ip -j -4 route show table all` overlaps subnet."""
    for route in json.loads(routes_json or "[]"):
        dst = route.get("dst", "default") if isinstance(route, dict) else "default"
        if dst == "default":
            continue
        try:
            network = ipaddress.IPv4Network(dst, strict=False)
        except ValueError:
            continue
        if network.prefixlen == 0:
            continue
        if network.overlaps(subnet):
            return True
    return False


def restingAddresses(state, now):
    """Addresses of revoked clients that the clients service keeps out of use for a while."""
    retired = state.get("retired")
    if not isinstance(retired, list):
        return set()
    return {r.get("address") for r in retired
            if isinstance(r, dict) and isinstance(r.get("until"), int) and r["until"] > now}


def registerClient(state, ident, public, psk, now=None):
    """Adds the client to the state (or finds it there); returns its address.

    A client added here installed the server and so is one of its owners
    (the clients service marks the clients it adds by invitation).
    """
    now = time.time() if now is None else now
    peers = state["peers"]
    known = peers.get(ident)
    if known is not None:
        if known.get("public") != public or known.get("psk") != psk:
            raise InstallError(MSG_ID_TAKEN)
        return known["address"]
    taken = {p.get("address") for p in peers.values()} | restingAddresses(state, now)
    for host in range(FIRST_CLIENT, LAST_CLIENT + 1):
        address = str(SUBNET.network_address + host)
        if address not in taken:
            peers[ident] = {"public": public, "psk": psk, "address": address, "created": int(now)}
            return address
    raise InstallError(MSG_NO_ADDRESSES)


def loadState(text):
    state = json.loads(text)
    if (not isinstance(state, dict) or not isinstance(state.get("private"), str)
            or not isinstance(state.get("public"), str) or not isinstance(state.get("peers"), dict)):
        raise ValueError("malformed server state")
    return state


def stateText(state):
    return json.dumps(state, indent=2) + "\n"


def networkSettingsText(endpoint, allow_exit_networks=False):
    settings = {"port": PORT, "endpoint": endpoint, "server": SERVER_ADDRESS, "subnet": str(SUBNET)}
    if allow_exit_networks:
        settings["allow_exit_networks"] = True
    return json.dumps(settings) + "\n"


def allowsExitNetworks(text):
    """The administrator's "allow_exit_networks" of the hook settings text, kept across installations."""
    try:
        settings = json.loads(text or "")
    except ValueError:
        return False
    return isinstance(settings, dict) and settings.get("allow_exit_networks") is True


def wireguardConfig(state):
    lines = ["[Interface]",
             "Address = " + SERVER_ADDRESS + "/" + str(SUBNET.prefixlen),
             "ListenPort = " + str(PORT),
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


DROPIN = ("[Unit]\nWants=yggdrasil.service\nAfter=yggdrasil.service\nStartLimitIntervalSec=0\n"
          "[Service]\nRestart=on-failure\nRestartSec=10\n")


def firstInstallState():
    if os.path.exists(WG_CONFIG):
        raise InstallError(MSG_FOREIGN_CONFIG)
    if run(["ss", "-H", "-lun", "sport = :" + str(PORT)]):
        raise InstallError(MSG_PORT_TAKEN)
    if routeOverlapsSubnet(run(["ip", "-j", "-4", "route", "show", "table", "all"])):
        raise InstallError(MSG_SUBNET_TAKEN)
    private = run(["wg", "genkey"])
    public = run(["wg", "pubkey"], input=private + "\n")
    return {"private": private, "public": public, "peers": {}}


def syncInterface(config_path, run=run, tmp_dir=STATE_DIR):
    """Gives the running interface the peers of config_path without taking it down."""
    stripped = run(["wg-quick", "strip", config_path])
    fd, tmp = tempfile.mkstemp(prefix=".torvane-sync-", dir=tmp_dir)
    try:
        os.fchmod(fd, 0o600)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(stripped + "\n")
        run(["wg", "syncconf", INTERFACE, tmp])
    finally:
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass


def commit(state_text, previous_config, previous_state, was_up, restart=False,
           config_path=WG_CONFIG, state_path=STATE_FILE, run=run, tmp_dir=STATE_DIR):
    """Writes the state and brings the interface to the new configuration.

    A running interface gets the new peers live; with `restart` (the hook's
    settings changed, so its firewall rules are stale) it is restarted.
    On failure the configuration and state files get their earlier texts
    back (or go), the interface its earlier peers, and the failure is raised.
    """
    try:
        atomicWrite(state_path, state_text, 0o600)
        if was_up and restart:
            run(["systemctl", "restart", UNIT])
        elif was_up:
            syncInterface(config_path, run, tmp_dir)
        else:
            run(["systemctl", "start", UNIT])
        run(["systemctl", "enable", UNIT])
    except BaseException:
        try:
            restoreFile(config_path, previous_config)
            restoreFile(state_path, previous_state)
            if was_up and restart:
                run(["systemctl", "restart", UNIT], check=False)
            elif was_up and previous_config is not None:
                try:
                    syncInterface(config_path, lambda a, **k: run(a, check=False, **k), tmp_dir)
                except OSError:
                    pass
            elif not was_up:
                run(["systemctl", "stop", UNIT], check=False)
        except Exception:
            pass
        raise


# ---------------------------------------------------------------- the clients service

CLIENTS_UNIT_TEXT = """[Unit]
Description=Torvane clients: invitations, list and revocation
Wants=yggdrasil.service
After=network.target yggdrasil.service
StartLimitIntervalSec=0

[Service]
ExecStart=/usr/bin/python3 -I /usr/local/libexec/torvane-server-clients
Restart=always
RestartSec=5
NoNewPrivileges=yes
ProtectSystem=strict
ReadWritePaths=/etc/torvane /etc/wireguard /run
ProtectHome=yes
PrivateTmp=yes
ProtectControlGroups=yes
CapabilityBoundingSet=CAP_NET_ADMIN
RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK

[Install]
WantedBy=multi-user.target
"""


def clientsServiceOf(request):
    """The clients service's text the request carries (standard base64), or None."""
    if "clients" not in request:
        return None
    text = strictBase64(request.get("clients"))
    if text is None:
        raise ValueError("clients service is not base64")
    if len(text) > HOOK_LIMIT:
        raise InstallError(MSG_HOOK_SIZE)
    return text


def installClientsService(text):
    """Puts the service's program and unit in place (started once the tunnel is committed)."""
    os.makedirs(os.path.dirname(CLIENTS_FILE), exist_ok=True)
    atomicWrite(CLIENTS_FILE, text, 0o755)
    atomicWrite(CLIENTS_UNIT_FILE, CLIENTS_UNIT_TEXT, 0o644)


def startClientsService(run=run):
    """Enables the service and restarts it on the new program and settings.

    The tunnel works without it, so its failure does not fail the installation.
    """
    run(["systemctl", "enable", CLIENTS_UNIT], check=False)
    run(["systemctl", "restart", CLIENTS_UNIT], check=False)


# ---------------------------------------------------------------- main sequence

def install(stdin):
    if os.geteuid() != 0:
        raise InstallError(MSG_ROOT)
    if not found("apt-get") or not found("systemctl"):
        raise InstallError(MSG_PLATFORM)
    request, hook = checkRequest(readRequest(stdin))
    clients = clientsServiceOf(request)
    ident = request["id"]
    public = request["client_public_key"]
    psk = request["preshared_key"]
    peers = request["peers"]

    takeLock()  # the descriptor stays open, and the lock held, until the process ends

    stage(STAGE_CHECK)
    run(["apt-get", "update"])
    run(["apt-get", "install", "-y", "wireguard-tools", "iptables", "iproute2", "python3",
         "ca-certificates"])
    endpoint = setUpYggdrasil(peers)

    os.makedirs(STATE_DIR, mode=0o700, exist_ok=True)
    os.chmod(STATE_DIR, 0o700)
    previous_state = readText(STATE_FILE)
    state = loadState(previous_state) if previous_state is not None else firstInstallState()
    address = registerClient(state, ident, public, psk)

    stage(STAGE_WIREGUARD)
    os.makedirs(os.path.dirname(HOOK_FILE), exist_ok=True)
    atomicWrite(HOOK_FILE, hook, 0o755)
    if clients is not None:
        installClientsService(clients)
    previous_settings = readText(NETWORK_FILE)
    settings = networkSettingsText(endpoint, allowsExitNetworks(previous_settings))
    settings_changed = previous_settings != settings
    atomicWrite(NETWORK_FILE, settings, 0o600)
    if not os.path.isdir(WG_DIR):
        os.makedirs(WG_DIR, mode=0o700, exist_ok=True)
    previous_config = readText(WG_CONFIG)
    atomicWrite(WG_CONFIG, wireguardConfig(state), 0o600)
    os.makedirs(DROPIN_DIR, exist_ok=True)
    atomicWrite(DROPIN_FILE, DROPIN, 0o644)
    run(["systemctl", "daemon-reload"])
    was_up = bool(run(["ip", "link", "show", INTERFACE], check=False))
    # The running hook's rules name the node's address of their time: when it
    # changed, a live update alone would leave the new address closed.
    commit(stateText(state), previous_config, previous_state, was_up, was_up and settings_changed)
    if clients is not None:
        startClientsService()

    emit({"server_ygg": endpoint, "port": PORT, "address": address + "/32",
          "server_public_key": state["public"]})


def interrupted(signum, frame):
    raise KeyboardInterrupt


def main():
    # The SSH session ending (or a stop) still runs the rollback.
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, interrupted)
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)
    try:
        install(sys.stdin)
    except InstallError as e:
        message = str(e)
    except BaseException:
        message = MSG_GENERIC
    else:
        return 0
    try:
        emit({"error": message})
    except OSError:
        pass
    return 1


if __name__ == "__main__":
    sys.exit(main())
