import copy
import io
import json
import os
import subprocess
import tempfile
import unittest
from unittest import mock

from loader import load

hook = load("torvane_network_hook", "network_hook.py")

SETTINGS = {"port": 51840, "endpoint": "200:aaaa::1", "server": "10.89.0.1", "subnet": "10.89.0.0/24"}
ADDRESSES = [
    {"ifname": "lo", "addr_info": [{"family": "inet6", "local": "::1"}]},
    {"ifname": "eth0", "addr_info": [{"family": "inet6", "local": "2001:db8::5"}]},
    {"ifname": "torvane-ygg", "addr_info": [{"family": "inet6", "local": "200:aaaa::1"},
                                            {"family": "inet6", "local": "fe80::1"}]},
]


class FakeFirewall:
    """iptables/ip6tables tables and chains, sysctl and ip answers, in memory.

    `fail` names the index of the checked call that fails (counted over the
    changing calls: -N, -A, -I and sysctl).
    """

    EXIT_ROUTES = [{"dst": "192.0.2.0/24", "protocol": "kernel", "scope": "link", "prefsrc": "192.0.2.5"},
                   {"dst": "198.51.100.0/25", "scope": "link"}]

    def __init__(self, route_dev="eth0", forward="0", fail=None, exit_routes=EXIT_ROUTES):
        self.tables = {}
        for program in ("iptables", "ip6tables"):
            self.tables[(program, "filter")] = {"INPUT": ["-j HOST_IN"], "FORWARD": [], "OUTPUT": [],
                                                "HOST_IN": ["-p tcp --dport 22 -j ACCEPT"]}
            self.tables[(program, "nat")] = {"PREROUTING": [], "POSTROUTING": ["-o eth0 -j SNAT_THEIRS"]}
        self.route_dev = route_dev
        self.exit_routes = exit_routes
        self.forward = forward
        self.fail = fail
        self.changes = 0
        self.calls = []

    def snapshot(self):
        return copy.deepcopy(self.tables), self.forward

    def run(self, args, check=True):
        self.calls.append(list(args))
        status, out = self.answer(list(args))
        if check and status != 0:
            raise hook.HookError("network command failed: " + args[0])
        return status, out

    def answer(self, args):
        if args[0] == "ip":
            if args[1:3] == ["-j", "-6"]:
                return 0, json.dumps(ADDRESSES)
            if args[3:5] == ["route", "show"]:
                assert args[5:] == ["dev", self.route_dev, "scope", "link"], args
                return 0, json.dumps(self.exit_routes)
            return 0, json.dumps([{"dst": "1.1.1.1", "dev": self.route_dev}])
        if args[0] == "sysctl":
            if args[2] == "net.ipv4.ip_forward=1":
                if self.injected():
                    return 1, ""
            self.forward = args[2].rsplit("=", 1)[1]
            return 0, ""
        program, _t, table, op, chain = args[:5]
        rest = " ".join(args[5:])
        chains = self.tables[(program, table)]
        if op == "-S":
            return (0, "-N " + chain) if chain in chains else (1, "")
        if op in ("-N", "-A", "-I") and self.injected():
            return 1, ""
        if op == "-N":
            if chain in chains:
                return 1, ""
            chains[chain] = []
        elif op == "-A":
            chains[chain].append(rest)
        elif op == "-I":
            position, rule = rest.split(" ", 1)
            chains[chain].insert(int(position) - 1, rule)
        elif op == "-D":
            if rest not in chains.get(chain, []):
                return 1, ""
            chains[chain].remove(rest)
        elif op == "-F":
            if chain not in chains:
                return 1, ""
            chains[chain] = []
        elif op == "-X":
            if chain not in chains or chains[chain]:
                return 1, ""
            if any(r.endswith("-j " + chain) for c in chains.values() for r in c):
                return 1, ""
            del chains[chain]
        return 0, ""

    def injected(self):
        self.changes += 1
        return self.fail is not None and self.changes - 1 == self.fail


class HookTest(unittest.TestCase):
    def setUp(self):
        d = tempfile.TemporaryDirectory()
        self.addCleanup(d.cleanup)
        self.state = os.path.join(d.name, "run", "server.json")
        self.forward = os.path.join(d.name, "ip_forward")

    def up(self, fw, settings=SETTINGS):
        with open(self.forward, "w") as f:
            f.write(fw.forward + "\n")
        return hook.up(settings, fw.run, self.state, self.forward)

    def test_up_applies_the_plan_and_down_removes_it(self):
        fw = FakeFirewall()
        before = copy.deepcopy(fw.tables)
        self.assertEqual(self.up(fw), hook.MSG_UP)
        t = fw.tables
        self.assertEqual(t[("iptables", "filter")]["INPUT"],
                         ["-p tcp --dport 51841 -j TORVANE_CLIENTS4", "-j TORVANE_IN4", "-j HOST_IN"])
        self.assertEqual(t[("iptables", "filter")]["TORVANE_IN4"], [
            "-i torvanes -s 10.89.0.0/24 -d 10.89.0.1 -p icmp -j ACCEPT", "-p udp --dport 51840 -j DROP"])
        self.assertEqual(t[("ip6tables", "filter")]["INPUT"], [
            "-p tcp --dport 51841 -j TORVANE_CLIENTS6", "-p udp --dport 51840 -j TORVANE_IN6", "-j HOST_IN"])
        self.assertEqual(t[("ip6tables", "filter")]["TORVANE_IN6"], [
            "-i torvane-ygg -s 200::/7 -d 200:aaaa::1 -j ACCEPT", "-j DROP"])
        self.assertEqual(t[("iptables", "filter")]["FORWARD"], ["-j TORVANE_FWD"])
        self.assertEqual(t[("iptables", "filter")]["TORVANE_FWD"], [
            "-i torvanes -d 169.254.0.0/16 -j DROP",
            "-i torvanes -d 192.0.2.0/24 -j DROP", "-i torvanes -d 198.51.100.0/25 -j DROP",
            "-i torvanes -s 10.89.0.0/24 -o eth0 -j ACCEPT",
            "-i eth0 -o torvanes -d 10.89.0.0/24 -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT",
            "-i torvanes -j DROP", "-o torvanes -j DROP",
            "-j DROP"])  # forwarding was off: nothing but the tunnel's is forwarded
        self.assertEqual(t[("iptables", "nat")]["POSTROUTING"], ["-j TORVANE_NAT", "-o eth0 -j SNAT_THEIRS"])
        self.assertEqual(t[("iptables", "nat")]["TORVANE_NAT"], ["-s 10.89.0.0/24 -o eth0 -j MASQUERADE"])
        # the clients service's port: tunnel clients to the tunnel address, the
        # overlay to the node's address, nothing else
        self.assertEqual(t[("iptables", "filter")]["TORVANE_CLIENTS4"], [
            "-i torvanes -s 10.89.0.0/24 -d 10.89.0.1 -j ACCEPT", "-j DROP"])
        self.assertEqual(t[("ip6tables", "filter")]["TORVANE_CLIENTS6"], [
            "-i torvane-ygg -s 200::/7 -d 200:aaaa::1 -j ACCEPT", "-j DROP"])
        self.assertNotIn("TORVANE_IN4", t[("ip6tables", "filter")])
        self.assertEqual(fw.forward, "1")
        self.assertEqual(oct(os.stat(self.state).st_mode & 0o777), "0o600")
        self.assertEqual(oct(os.stat(os.path.dirname(self.state)).st_mode & 0o777), "0o700")

        # the exit interface changing afterwards does not change what down removes
        fw.route_dev = "eth9"
        self.assertEqual(hook.down(fw.run, self.state), hook.MSG_FORWARD_KEPT)
        self.assertEqual(fw.tables, before)
        self.assertEqual(fw.forward, "1")
        self.assertFalse(os.path.exists(self.state))
        # down again: nothing to do, nothing run
        fw.calls.clear()
        self.assertIsNone(hook.down(fw.run, self.state))
        self.assertEqual(fw.calls, [])

    def test_forwarding_that_was_on_is_not_mentioned(self):
        fw = FakeFirewall(forward="1")
        self.up(fw)
        self.assertIsNone(hook.down(fw.run, self.state))

    def test_what_tunnel_clients_may_reach(self):
        ACCEPT = "-i torvanes -s 10.89.0.0/24 -o eth0 -j ACCEPT"
        cases = [
            # (what, forwarding before, earlier up turned it on?, settings changes, drops before the accept,
            #  the catch-all drop at the end?)
            ("forwarding was on", "1", False, {}, ["169.254.0.0/16", "192.0.2.0/24", "198.51.100.0/25"], False),
            ("forwarding was off", "0", False, {}, ["169.254.0.0/16", "192.0.2.0/24", "198.51.100.0/25"], True),
            ("forwarding turned on by an earlier up", "1", True, {},
             ["169.254.0.0/16", "192.0.2.0/24", "198.51.100.0/25"], True),
            ("the exit's networks allowed", "1", False, {"allow_exit_networks": True}, ["169.254.0.0/16"], False),
            ("an exit without on-link routes", "1", False, {}, ["169.254.0.0/16"], False),
        ]
        for what, forward, marked, changes, drops, catch_all in cases:
            with self.subTest(what):
                fw = FakeFirewall(forward=forward,
                                  exit_routes=[] if what.startswith("an exit without") else FakeFirewall.EXIT_ROUTES)
                mark = hook.forwardingMark(self.state)
                if marked:
                    os.makedirs(os.path.dirname(mark), exist_ok=True)
                    open(mark, "w").close()
                self.up(fw, dict(SETTINGS, **changes))
                rules = fw.tables[("iptables", "filter")]["TORVANE_FWD"]
                accept = rules.index(ACCEPT)
                self.assertEqual(rules[:accept], ["-i torvanes -d %s -j DROP" % d for d in drops])
                self.assertEqual(rules[-1] == "-j DROP", catch_all)
                # a later up knows forwarding is the tunnel's
                self.assertEqual(os.path.exists(mark), forward == "0" or marked)
                hook.down(fw.run, self.state)
                if os.path.exists(mark):
                    os.unlink(mark)

    def test_exit_networks(self):
        routes = [{"dst": "10.0.0.0/24"}, {"dst": "default", "scope": "link"}, {"dst": "10.0.0.0/24"},
                  {"dst": "100.64.3.7"}, {"dst": "0.0.0.0/0"}, {"dst": "fe80::/64"}, {"dst": "-j ACCEPT"}, {}, 7]
        self.assertEqual(hook.exitNetworks(json.dumps(routes)), ["10.0.0.0/24", "100.64.3.7/32"])
        self.assertEqual(hook.exitNetworks(""), [])

    def test_refusals_change_nothing(self):
        cases = [
            ("stale state", {}, "stale", hook.MSG_STALE),
            ("foreign chain", {}, ("iptables", "filter", "TORVANE_FWD"),
             "Цепочка TORVANE_FWD уже существует; чужой firewall не перезаписываем."),
            ("foreign v6 chain", {}, ("ip6tables", "filter", "TORVANE_IN6"),
             "Цепочка TORVANE_IN6 уже существует; чужой firewall не перезаписываем."),
            ("exit through the tunnel", {"route_dev": "torvanes"}, None, hook.MSG_NO_EXIT),
            ("exit through the overlay", {"route_dev": "torvane-ygg"}, None, hook.MSG_NO_EXIT),
            ("exit with a bad name", {"route_dev": "eth0/1"}, None, "invalid interface"),
        ]
        for what, kw, prepare, message in cases:
            with self.subTest(what):
                fw = FakeFirewall(**kw)
                if prepare == "stale":
                    os.makedirs(os.path.dirname(self.state), exist_ok=True)
                    with open(self.state, "w") as f:
                        f.write("{}")
                elif prepare:
                    fw.tables[prepare[:2]][prepare[2]] = ["-j ACCEPT"]
                before = fw.snapshot()
                with self.assertRaises(hook.HookError) as c:
                    self.up(fw)
                self.assertEqual(str(c.exception), message)
                self.assertEqual(fw.snapshot(), before)
                self.assertFalse([c for c in fw.calls if c[0] in ("iptables", "ip6tables") and c[3] != "-S"])
                if prepare == "stale":
                    self.assertEqual(fw.calls, [])
                    os.unlink(self.state)

    def test_failure_at_any_step_restores_everything(self):
        # 4 chains + 9 rules (+ 3 drops before the accept, + the catch-all when
        # forwarding was off) + 4 jumps, the clients port's 2 chains + 4 rules
        # + 2 jumps, and forwarding
        for forward in ("0", "1"):
            steps = 4 + 9 + 3 + (1 if forward == "0" else 0) + 4 + 2 + 4 + 2 + 1
            for k in range(steps):
                with self.subTest(forward=forward, step=k):
                    fw = FakeFirewall(forward=forward, fail=k)
                    before = fw.snapshot()
                    with self.assertRaises(hook.HookError) as c:
                        self.up(fw)
                    self.assertTrue(str(c.exception).startswith("network command failed: "))
                    self.assertEqual(fw.snapshot(), before)
                    self.assertFalse(os.path.exists(self.state))
                    self.assertFalse(os.path.exists(hook.forwardingMark(self.state)))
            # one step more would have succeeded: the count above covers every change
            fw = FakeFirewall(forward=forward, fail=steps)
            self.up(fw)
            hook.down(fw.run, self.state)
            if forward == "0":   # forwarding is the tunnel's from now on
                os.unlink(hook.forwardingMark(self.state))

    def test_failure_writing_the_state_restores_everything(self):
        fw = FakeFirewall()
        before = fw.snapshot()
        with mock.patch.object(hook, "writeState", side_effect=OSError(28, "No space left on device")):
            with self.assertRaises(OSError):
                self.up(fw)
        self.assertEqual(fw.snapshot(), before)


class DiscoveryTest(unittest.TestCase):
    def test_interface_names(self):
        for name, ok in (("eth0", True), ("a" * 15, True), ("a=b+c.d-e_f", True), ("a" * 16, False),
                         ("eth0/1", False), ("", False), ("eth 0", False), ("eth0\n", False), (None, False)):
            with self.subTest(name):
                if ok:
                    self.assertEqual(hook.checkInterface(name), name)
                else:
                    with self.assertRaises(hook.HookError) as c:
                        hook.checkInterface(name)
                    self.assertEqual(str(c.exception), "invalid interface")

    def test_overlay_interface(self):
        self.assertEqual(hook.overlayInterface(json.dumps(ADDRESSES), "200:aaaa::1"), "torvane-ygg")
        for addresses, message in (
                (ADDRESSES, "Yggdrasil address is not ready"),
                ([{"ifname": "a" * 16, "addr_info": [{"local": "200:bbbb::1"}]}], "invalid interface")):
            with self.assertRaises(hook.HookError) as c:
                hook.overlayInterface(json.dumps(addresses), "200:bbbb::1")
            self.assertEqual(str(c.exception), message)


class ProgramTest(unittest.TestCase):
    def test_firewall_calls_wait_for_the_lock(self):
        seen = []

        def fake(args, **kw):
            seen.append(args)
            return subprocess.CompletedProcess(args, 0, "", "")
        with mock.patch.object(hook.subprocess, "run", fake):
            hook.run(["iptables", "-t", "nat", "-S", "X"])
            hook.run(["ip6tables", "-t", "filter", "-N", "Y"])
            hook.run(["sysctl", "-w", "a=1"])
        self.assertEqual(seen, [["iptables", "-w", "5", "-t", "nat", "-S", "X"],
                                ["ip6tables", "-w", "5", "-t", "filter", "-N", "Y"],
                                ["sysctl", "-w", "a=1"]])

    def test_arguments_and_messages(self):
        cases = [
            (["hook"], "invalid action"),
            (["hook", "start"], "invalid action"),
            (["hook", "up", "down"], "invalid action"),
        ]
        for argv, message in cases:
            with self.subTest(argv):
                err = io.StringIO()
                with mock.patch.object(hook.os, "geteuid", return_value=0), \
                        mock.patch.object(hook.sys, "stderr", err), \
                        mock.patch.object(hook.signal, "signal"):
                    self.assertEqual(hook.main(argv), 1)
                self.assertEqual(err.getvalue(), "Torvane network: " + message + "\n")
        err = io.StringIO()
        with mock.patch.object(hook.os, "geteuid", return_value=1000), \
                mock.patch.object(hook.sys, "stderr", err), mock.patch.object(hook.signal, "signal"):
            self.assertEqual(hook.main(["hook", "up"]), 1)
        self.assertEqual(err.getvalue(), "Torvane network: root required\n")

    def test_settings(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "network.json")
            for text, ok in (('{"port": 51840, "endpoint": "200:1::2", "server": "10.89.0.1", "subnet": "10.89.0.0/24"}\n', True),
                             ('{"port": 51840, "endpoint": "200:1::2", "server": "10.89.0.1", "subnet": "10.89.0.0/24", "allow_exit_networks": true}', True),
                             ('{"port": 51840, "endpoint": "200:1::2", "server": "10.89.0.1", "subnet": "10.89.0.0/24", "allow_exit_networks": 1}', False),
                             ('{"port": "51840", "endpoint": "200:1::2", "server": "10.89.0.1", "subnet": "10.89.0.0/24"}', False),
                             ('{"port": 51840, "endpoint": "200:1::2 -j ACCEPT", "server": "10.89.0.1", "subnet": "10.89.0.0/24"}', False),
                             ('{"port": 51840}', False)):
                with self.subTest(text):
                    with open(path, "w") as f:
                        f.write(text)
                    if ok:
                        self.assertEqual(hook.readSettings(path)["port"], 51840)
                    else:
                        with self.assertRaises(hook.HookError):
                            hook.readSettings(path)


if __name__ == "__main__":
    unittest.main()
