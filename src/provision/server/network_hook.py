#!/usr/bin/python3
# Torvane server network hook.
#
# Installed as /usr/local/libexec/torvane-server-hook; wg-quick runs it as
# root with `up` after bringing `torvanes` up and with `down` when taking it
# down. `up` makes the firewall accept the WireGuard port only from the
# Yggdrasil overlay on the node's own address, lets tunnel clients out
# through the server's IPv4 exit with address translation (and nowhere
# else: not to link-local addresses, nor to the networks on the exit's own
# link unless the settings' "allow_exit_networks" is true), and turns IPv4
# forwarding on (when it was off, for the tunnel alone). The clients service's
# TCP port is open only to tunnel clients on the tunnel address and to the
# overlay on the node's address. It only adds chains of its own and one
# jump into each built-in chain, refuses to start when its chains exist, and
# saves what it applied in /run/torvane/server.json, from which `down` removes
# exactly that.
#
# Python 3.10 or later, standard library only.

import ipaddress
import json
import os
import re
import signal
import subprocess
import sys

SETTINGS_FILE = "/etc/torvane/network.json"
STATE_DIR = "/run/torvane"
STATE_FILE = "/run/torvane/server.json"
FORWARD_FILE = "/proc/sys/net/ipv4/ip_forward"
INTERFACE = "torvanes"
PROBE = "1.1.1.1"
# Never forwarded from the tunnel: link-local addresses, among them the cloud
# instance metadata at 169.254.169.254 (user-data, on some clouds the
# instance's own credentials).
LINK_LOCAL = "169.254.0.0/16"
LOCK_WAIT = "5"
# The clients service's TCP port (invitations, list, revocation).
CLIENTS_PORT = "51841"

MSG_STALE = ("Осталось состояние предыдущего сеанса /run/torvane/server.json; "
             "проверьте wg-quick@torvanes.")
MSG_NO_EXIT = "Не найден обычный IPv4-выход VPS."
MSG_UP = ("WireGuard принимает UDP только через Yggdrasil; "
          "IPv4 NAT включён для клиентов Torvane.")
MSG_FORWARD_KEPT = ("До Torvane ip_forward был 0. Сейчас оставлен 1; "
                    "при необходимости верните: sudo sysctl -w net.ipv4.ip_forward=0")

INTERFACE_NAME = re.compile(r"[A-Za-z0-9_=+.-]{1,15}")


class HookError(Exception):
    pass


def chainExists(chain):
    return HookError("Цепочка " + chain + " уже существует; чужой firewall не перезаписываем.")


# ---------------------------------------------------------------- programs

def run(args, check=True):
    """Runs a program without a shell; returns (status, stdout)."""
    if args[0] in ("iptables", "ip6tables"):
        args = [args[0], "-w", LOCK_WAIT] + list(args[1:])
    try:
        r = subprocess.run(args, capture_output=True, text=True, stdin=subprocess.DEVNULL)
        status, out = r.returncode, r.stdout
    except OSError:
        status, out = 127, ""
    if check and status != 0:
        raise HookError("network command failed: " + args[0])
    return status, out


def checkInterface(name):
    if not isinstance(name, str) or not INTERFACE_NAME.fullmatch(name):
        raise HookError("invalid interface")
    return name


# ---------------------------------------------------------------- settings and discovery

def readSettings(path=SETTINGS_FILE):
    with open(path, encoding="utf-8") as f:
        settings = json.load(f)
    if not isinstance(settings, dict):
        raise HookError("settings are not an object")
    port = settings.get("port")
    if not isinstance(port, int) or isinstance(port, bool) or not 1 <= port <= 65535:
        raise HookError("invalid port in settings")
    for key in ("endpoint", "server", "subnet"):
        if not isinstance(settings.get(key), str) or not re.fullmatch(r"[0-9A-Fa-f:./]+", settings[key]):
            raise HookError("invalid " + key + " in settings")
    if not isinstance(settings.get("allow_exit_networks", False), bool):
        raise HookError("invalid allow_exit_networks in settings")
    return settings


def overlayInterface(addresses_json, endpoint):
    """The interface that carries endpoint, from `ip -j -6 address show`."""
    for link in json.loads(addresses_json or "[]"):
        for info in link.get("addr_info", []) or []:
            if info.get("local") == endpoint:
                return checkInterface(link.get("ifname"))
    raise HookError("Yggdrasil address is not ready")


def exitInterface(route_json, overlay):
    """The interface of the route to the probe, from `ip -j -4 route get`."""
    routes = json.loads(route_json or "[]")
    if not routes or not isinstance(routes[0], dict) or "dev" not in routes[0]:
        raise HookError("no IPv4 route to " + PROBE)
    name = checkInterface(routes[0]["dev"])
    if name in (INTERFACE, overlay):
        raise HookError(MSG_NO_EXIT)
    return name


def exitNetworks(routes_json):
    """The IPv4 networks on the exit's own link, from `ip -j -4 route show dev WAN scope link`."""
    networks = []
    for route in json.loads(routes_json or "[]"):
        dst = route.get("dst") if isinstance(route, dict) else None
        if not isinstance(dst, str) or dst == "default":
            continue
        try:
            network = str(ipaddress.IPv4Network(dst, strict=False))
        except ValueError:
            continue
        if network != "0.0.0.0/0" and network not in networks:
            networks.append(network)
    return networks


def makePlan(settings, ygg, wan, exit_networks=(), forward_before="1"):
    """The firewall plan for these interfaces.

    Tunnel clients go out through the exit only, and never to link-local
    addresses or (unless the settings allow it) to the networks on the
    exit's own link, the provider's among them. When the server did not
    forward before, it forwards nothing else either: traffic that neither
    comes from nor goes to the tunnel is dropped.
    """
    port = str(settings["port"])
    subnet = settings["subnet"]
    server = settings["server"]
    endpoint = settings["endpoint"]
    forward = [["-i", INTERFACE, "-d", LINK_LOCAL, "-j", "DROP"]]
    if not settings.get("allow_exit_networks", False):
        forward += [["-i", INTERFACE, "-d", network, "-j", "DROP"] for network in exit_networks]
    forward += [
        ["-i", INTERFACE, "-s", subnet, "-o", wan, "-j", "ACCEPT"],
        ["-i", wan, "-o", INTERFACE, "-d", subnet, "-m", "conntrack",
         "--ctstate", "ESTABLISHED,RELATED", "-j", "ACCEPT"],
        ["-i", INTERFACE, "-j", "DROP"],
        ["-o", INTERFACE, "-j", "DROP"],
    ]
    if forward_before == "0":
        forward.append(["-j", "DROP"])
    return [
        ["iptables", "filter", "TORVANE_IN4", "INPUT", [], [
            ["-i", INTERFACE, "-s", subnet, "-d", server, "-p", "icmp", "-j", "ACCEPT"],
            ["-p", "udp", "--dport", port, "-j", "DROP"],
        ]],
        ["ip6tables", "filter", "TORVANE_IN6", "INPUT", ["-p", "udp", "--dport", port], [
            ["-i", ygg, "-s", "200::/7", "-d", endpoint, "-j", "ACCEPT"],
            ["-j", "DROP"],
        ]],
        ["iptables", "filter", "TORVANE_FWD", "FORWARD", [], forward],
        ["iptables", "nat", "TORVANE_NAT", "POSTROUTING", [], [
            ["-s", subnet, "-o", wan, "-j", "MASQUERADE"],
        ]],
    ]


def clientsPlan(settings, ygg):
    """The clients service's port: open to tunnel clients on the tunnel address and
    to the overlay on the node's address, closed everywhere else."""
    match = ["-p", "tcp", "--dport", CLIENTS_PORT]
    return [
        ["iptables", "filter", "TORVANE_CLIENTS4", "INPUT", match, [
            ["-i", INTERFACE, "-s", settings["subnet"], "-d", settings["server"], "-j", "ACCEPT"],
            ["-j", "DROP"],
        ]],
        ["ip6tables", "filter", "TORVANE_CLIENTS6", "INPUT", match, [
            ["-i", ygg, "-s", "200::/7", "-d", settings["endpoint"], "-j", "ACCEPT"],
            ["-j", "DROP"],
        ]],
    ]


# ---------------------------------------------------------------- applying and removing

def cleanUp(plan, run=run):
    for program, table, chain, builtin, match, _rules in reversed(plan):
        run([program, "-t", table, "-D", builtin] + list(match) + ["-j", chain], check=False)
        run([program, "-t", table, "-F", chain], check=False)
        run([program, "-t", table, "-X", chain], check=False)


def apply(plan, run=run):
    """Creates the plan's chains; on failure removes what it created and raises."""
    created = []
    try:
        for entry in plan:
            program, table, chain, builtin, match, rules = entry
            run([program, "-t", table, "-N", chain])
            created.append(entry)
            for rule in rules:
                run([program, "-t", table, "-A", chain] + list(rule))
            run([program, "-t", table, "-I", builtin, "1"] + list(match) + ["-j", chain])
    except BaseException:
        cleanUp(created, run)
        raise


def writeState(plan, forward_before, path=STATE_FILE):
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    os.chmod(os.path.dirname(path), 0o700)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        json.dump({"plan": plan, "ip_forward_before": forward_before}, f)
        f.write("\n")
        f.flush()
        os.fsync(f.fileno())
    os.chmod(path, 0o600)


def forwardingMark(state_file):
    """Present (until a reboot empties /run) once `up` turned forwarding on."""
    return os.path.join(os.path.dirname(state_file), "forwarding-was-off")


def writeMark(path):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW, 0o600)
    os.close(fd)


def up(settings, run=run, state_file=STATE_FILE, forward_file=FORWARD_FILE):
    if os.path.lexists(state_file):
        raise HookError(MSG_STALE)
    ygg = overlayInterface(run(["ip", "-j", "-6", "address", "show"])[1], settings["endpoint"])
    wan = exitInterface(run(["ip", "-j", "-4", "route", "get", PROBE])[1], ygg)
    networks = exitNetworks(run(["ip", "-j", "-4", "route", "show", "dev", wan, "scope", "link"])[1])
    with open(forward_file, encoding="ascii") as f:
        forward_before = "".join(f.read().split())
    # Forwarding that an earlier `up` turned on (`down` leaves it on) is
    # still only the tunnel's.
    mark = forwardingMark(state_file)
    ours = forward_before == "0" or (forward_before == "1" and os.path.lexists(mark))
    plan = makePlan(settings, ygg, wan, networks, "0" if ours else forward_before) + clientsPlan(settings, ygg)
    for program, table, chain, _b, _m, _r in plan:
        if run([program, "-t", table, "-S", chain], check=False)[0] == 0:
            raise chainExists(chain)
    applied = []
    try:
        apply(plan, run)
        applied = plan
        run(["sysctl", "-w", "net.ipv4.ip_forward=1"])
        writeState(plan, forward_before, state_file)
        if forward_before == "0":
            writeMark(mark)
    except BaseException:
        cleanUp(applied, run)
        if forward_before == "0":
            run(["sysctl", "-w", "net.ipv4.ip_forward=0"], check=False)
        try:
            os.unlink(state_file)
        except OSError:
            pass
        raise
    return MSG_UP


def down(run=run, state_file=STATE_FILE):
    if not os.path.lexists(state_file):
        return None
    with open(state_file, encoding="utf-8") as f:
        state = json.load(f)
    cleanUp(state["plan"], run)
    os.unlink(state_file)
    if state.get("ip_forward_before") == "0":
        return MSG_FORWARD_KEPT
    return None


def interrupted(signum, frame):
    raise KeyboardInterrupt


def main(argv):
    for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(sig, interrupted)
    try:
        if os.geteuid() != 0:
            raise HookError("root required")
        if len(argv) != 2 or argv[1] not in ("up", "down"):
            raise HookError("invalid action")
        settings = readSettings()
        line = up(settings) if argv[1] == "up" else down()
        if line:
            print(line, flush=True)
        return 0
    except KeyboardInterrupt:
        message = "interrupted"
    except Exception as e:
        message = str(e) or e.__class__.__name__
    sys.stderr.write("Torvane network: " + message + "\n")
    sys.stderr.flush()
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
