#!/usr/bin/env python3
"""The client's instructions by stage of the data path, from two callgrind
profiles taken while a known amount of TCP payload went out and came back.

usage: stage_account.py OUT_PROFILE OUT_BYTES BACK_PROFILE BACK_BYTES

Each stage is the inclusive cost of its entry functions less that of the next
stages they call, so the stages add up to the whole; what no stage claims is
shown as the rest. Figures are instructions per 1280-byte tunnel packet (1228
bytes of TCP payload). Each profile holds both directions: the way the data
goes and the acknowledgements coming the other way.
"""
import re
import subprocess
import sys

PAYLOAD_PER_PACKET = 1228

# (label, entry functions, functions whose cost belongs to other stages)
STAGES = [
    ("TUN read, offload split", ["tv::rawtun::Device::read("], []),
    ("WireGuard seal (ChaCha20-Poly1305)", ["tv::wireguard::sealTransport("], []),
    ("WireGuard send, rest", ["tv::wireguard::DeviceImpl::readLoop("],
     ["tv::rawtun::Device::read(", "tv::wireguard::sealTransport(", "tv::overlay::Bind::send("]),
    ("bind send", ["tv::overlay::Bind::send("], ["UdpConn::writeBatchTo(", "UdpConn::writeTo("]),
    ("stack UDP out (header, checksum)", ["UdpConn::writeBatchTo(", "UdpConn::writeTo("],
     ["tv::overlay::Node::writePackets(", "tv::overlay::Node::write("]),
    ("node hand-off (outbox, drain)",
     ["tv::overlay::Node::writePackets(", "tv::overlay::Node::write(", "tv::overlay::Node::Impl::drainOutgoing("],
     ["tv::overlay::PacketCore::write("]),
    ("packet layer out", ["tv::overlay::PacketCore::write("], ["tv::overlay::SessionManager::send("]),
    ("session seal (crypto_box)", ["crypto_box_detached_afternm"], []),
    ("session send, rest", ["tv::overlay::SessionManager::send("],
     ["crypto_box_detached_afternm", "tv::overlay::Router::sendTraffic("]),
    ("router out", ["tv::overlay::Router::sendTraffic("], ["tv::overlay::Link::sendFrame("]),
    ("link write (queue, socket)", ["tv::overlay::Link::sendFrame(", "tv::overlay::Link::writeMore()::{lambda"],
     ["SSL_write", "SSL_write_ex"]),
    ("TLS (records both ways)", ["SSL_write", "SSL_read"], []),
    ("link read (frames)", ["tv::overlay::Link::readMore()::{lambda"],
     ["tv::overlay::Router::handleFrame(", "SSL_read"]),
    ("router in", ["tv::overlay::Router::handleFrame("], ["tv::overlay::Node::Impl::onTraffic("]),
    ("session open (crypto_box)", ["crypto_box_open_detached_afternm"], []),
    ("session receive, rest", ["tv::overlay::Node::Impl::onTraffic("],
     ["crypto_box_open_detached_afternm", "tv::overlay::PacketCore::onPacket("]),
    ("packet layer in", ["tv::overlay::PacketCore::onPacket("], ["StackState::deliverUdp("]),
    ("stack UDP in (checksum, queue)", ["StackState::deliverUdp("], []),
    ("bind receive", ["tv::overlay::Bind::open(unsigned short)::{lambda"], ["UdpConn::readBatch("]),
    ("stack UDP read (copy out)", ["UdpConn::readBatch("], []),
    ("WireGuard open (ChaCha20-Poly1305)", ["tv::wireguard::openTransport("], []),
    ("WireGuard receive, rest", ["tv::wireguard::DeviceImpl::receiveLoop("],
     ["tv::overlay::Bind::open(unsigned short)::{lambda", "tv::wireguard::openTransport(", "tv::rawtun::Device::write("]),
    ("TUN write, offload merge", ["tv::rawtun::Device::write("], []),
    ("node loop, rest (event loop, timers)", ["asio::detail::scheduler::run("],
     ["tv::overlay::Node::Impl::drainOutgoing(", "tv::overlay::Link::readMore()::{lambda",
      "tv::overlay::Link::writeMore()::{lambda", "SSL_write", "SSL_read"]),
]
# Shown besides, already inside the stages above.
ALLOC = ["malloc", "free", "operator new(", "operator delete(", "cfree"]
CRYPTO = {"WireGuard seal (ChaCha20-Poly1305)", "session seal (crypto_box)", "TLS (records both ways)",
          "session open (crypto_box)", "WireGuard open (ChaCha20-Poly1305)"}

LINE = re.compile(r"^\s*([\d,]+)\s+\([\s\d.]+%\)\s+(.*)$")


def inclusive(profile):
    out = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", "--auto=no", profile],
                         capture_output=True, text=True, check=True).stdout
    total = 0
    costs = {}
    for line in out.splitlines():
        m = LINE.match(line)
        if not m:
            continue
        ir = int(m.group(1).replace(",", ""))
        name = m.group(2)
        if name.startswith("PROGRAM TOTALS"):
            total = ir
            continue
        # "file:function [object]": the function, without file, object,
        # clone and recursion marks. A function whose instructions come from
        # several source files is listed once per file; the largest entry
        # is the whole function.
        name = re.sub(r"\s\[[^\]]*\]$", "", name)
        name = name.split(":", 1)[1]
        name = re.sub(r"'\d+$", "", name).replace(" [clone .isra.0]", "")
        costs[name] = max(costs.get(name, 0), ir)
    return total, costs


def cost_of(costs, pattern):
    # Every function that begins with the pattern (overloads and lambdas
    # alike), or whose last names do ("UdpConn::writeTo(" in an anonymous
    # namespace).
    return sum(v for k, v in costs.items() if k.startswith(pattern) or ("::" + pattern in k and not pattern.startswith("tv::")))


def account(profile):
    total, costs = inclusive(profile)
    rows = []
    for label, plus, minus in STAGES:
        v = sum(cost_of(costs, p) for p in plus) - sum(cost_of(costs, p) for p in minus)
        rows.append((label, max(v, 0)))
    alloc = sum(cost_of(costs, p) for p in ALLOC if p.endswith("(")) + sum(
        costs.get(p, 0) for p in ALLOC if not p.endswith("("))
    return total, rows, alloc


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    ways = []
    for prof, nbytes in ((sys.argv[1], sys.argv[2]), (sys.argv[3], sys.argv[4])):
        packets = int(nbytes) / PAYLOAD_PER_PACKET
        total, rows, alloc = account(prof)
        ways.append((packets, total, rows, alloc))
    print("%-40s %10s %6s %10s %6s" % ("stage", "out", "%", "back", "%"))
    for i, (label, _) in enumerate(ways[0][2]):
        cells = []
        for packets, total, rows, _ in ways:
            v = rows[i][1]
            cells += [v / packets, 100.0 * v / total if total else 0]
        if cells[0] < 0.5 and cells[2] < 0.5:
            continue
        print("%-40s %10.0f %6.1f %10.0f %6.1f" % (label, *cells))
    rest = []
    for packets, total, rows, _ in ways:
        left = total - sum(v for _, v in rows)
        rest += [left / packets, 100.0 * left / total if total else 0]
    print("%-40s %10.0f %6.1f %10.0f %6.1f" % ("rest (other threads, start-up)", *rest))
    line = []
    for packets, total, rows, alloc in ways:
        line += [total / packets, 100.0]
    print("%-40s %10.0f %6.1f %10.0f %6.1f" % ("whole client", *line))
    crypto, other, allocs = [], [], []
    for packets, total, rows, alloc in ways:
        c = sum(v for label, v in rows if label in CRYPTO)
        crypto += [c / packets, 100.0 * c / total if total else 0]
        other += [(total - c) / packets, 100.0 * (total - c) / total if total else 0]
        allocs += [alloc / packets, 100.0 * alloc / total if total else 0]
    print("%-40s %10.0f %6.1f %10.0f %6.1f" % ("  of it ciphers", *crypto))
    print("%-40s %10.0f %6.1f %10.0f %6.1f" % ("  of it not ciphers", *other))
    print("%-40s %10.0f %6.1f %10.0f %6.1f" % ("  of it allocation (in the stages)", *allocs))
    print("packets: %.0f out, %.0f back" % (ways[0][0], ways[1][0]))


if __name__ == "__main__":
    main()
