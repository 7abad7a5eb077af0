#!/usr/bin/env python3
"""Carries IP packets between a Linux TUN and the test wintun.dll's UDP bridge.

usage: tun_bridge.py IFNAME LISTEN_PORT DLL_PORT

Each UDP datagram is one raw IP packet. Packets the system routes into the
TUN go to 127.0.0.1:DLL_PORT (where the DLL receives what the adapter is to
read); datagrams arriving on 127.0.0.1:LISTEN_PORT (what the adapter wrote)
are written into the TUN. Prints "ready" once the TUN and the socket exist,
and on SIGTERM the packet counts, then exits.
"""
import fcntl
import os
import select
import signal
import socket
import struct
import sys

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000


def main():
    name, listen_port, dll_port = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    tun = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(tun, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", listen_port))
    dll = ("127.0.0.1", dll_port)
    counts = {"to_adapter": 0, "from_adapter": 0}

    def stop(*_):
        print("to adapter %(to_adapter)d, from adapter %(from_adapter)d" % counts, flush=True)
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    print("ready", flush=True)
    while True:
        readable, _, _ = select.select([tun, sock], [], [])
        if tun in readable:
            packet = os.read(tun, 65535)
            try:
                sock.sendto(packet, dll)
                counts["to_adapter"] += 1
            except OSError:
                pass  # the adapter is not there yet: the packet is lost, as on a wire
        if sock in readable:
            try:
                packet = sock.recv(65535)
            except OSError:
                continue
            try:
                os.write(tun, packet)
                counts["from_adapter"] += 1
            except OSError:
                pass  # not an IP packet the kernel takes


if __name__ == "__main__":
    main()
