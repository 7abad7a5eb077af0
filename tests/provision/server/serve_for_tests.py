# The clients service on loopback, for the client's own tests: the state of
# a server with one owner (at 127.0.0.1, the address the client's requests
# come from) in the folder given, the tunnel side on 127.0.0.1 and the overlay
# side on ::1, both on free ports, which it prints as one line. It serves
# until its standard input ends. The server's WireGuard interface is down,
# so no program runs.
#
# usage: serve_for_tests.py FOLDER SERVER_PUBLIC_KEY OWNER_PUBLIC_KEY
import json
import os
import socket
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from loader import load  # noqa: E402

svc = load("torvane_clients", "clients.py")


def main(folder, server_public, owner_public):
    paths = svc.Paths(state=os.path.join(folder, "server.json"), network=os.path.join(folder, "network.json"),
                      wg_config=os.path.join(folder, "torvanes.conf"), lock=os.path.join(folder, "lock", "install.lock"),
                      interface_dir=os.path.join(folder, "net"))
    os.makedirs(paths.interface_dir, exist_ok=True)
    state = {"private": server_public, "public": server_public,
             "peers": {"a" * 32: {"public": owner_public, "psk": owner_public, "address": "127.0.0.1"}}}
    svc.atomicWrite(paths.state, svc.stateText(state))
    with open(paths.network, "w") as f:
        json.dump({"port": 51840, "endpoint": "200:1234::1", "server": "10.89.0.1", "subnet": "10.89.0.0/24"}, f)
    service = svc.Service(paths, lambda args, check=True: (1, ""))
    tunnel = svc.listener(socket.AF_INET, ("127.0.0.1", 0))
    overlay = svc.listener(socket.AF_INET6, ("::1", 0))
    server = svc.Server(service, [(tunnel, "tunnel"), (overlay, "overlay")])
    thread = threading.Thread(target=server.serve)
    thread.start()
    print(tunnel.getsockname()[1], overlay.getsockname()[1], flush=True)
    sys.stdin.read()
    server.stop()
    thread.join()
    tunnel.close()
    overlay.close()


if __name__ == "__main__":
    main(*sys.argv[1:4])
