#!/usr/bin/python3
# Runs the server installer over SSH as root the way the client does: one
# command, "sh -c '... exec python3 -c <installer>'", the JSON request on
# standard input, JSON lines back. The tests use it where `torvane install`
# cannot serve: the same client a second time, and the installer's own
# replies (every line, its stages, its error text, its exit status).
#
# usage: provision_driver.py --installer FILE --hook FILE --client FILE
#          --peer URI [--peer URI ...] --out FILE [--profile FILE]
#          -- SSH-ARGUMENTS... HOST
#
# The client file holds the client's identity (id, private and public key,
# preshared key); it is made when missing, so a second run with the same file
# is the same client. OUT gets {"stages", "error", "result", "status",
# "invalid"}; PROFILE the profile JSON built from the result, for
# `torvane link seal`. Exit status 0 when the run produced a result.
import argparse
import base64
import json
import os
import secrets
import subprocess
import sys

INNER = ("if ! command -v python3 >/dev/null 2>&1; then export DEBIAN_FRONTEND=noninteractive; "
         "apt-get update >&2 && apt-get install -y python3 >&2 || exit 1; fi; exec python3 -I -c ")


def quote(text):
    return "'" + text.replace("'", "'\"'\"'") + "'"


def remoteCommand(installer):
    return "sh -c " + quote(INNER + quote(installer))


def client(path):
    if os.path.exists(path):
        with open(path) as f:
            return json.load(f)
    private = subprocess.run(["wg", "genkey"], capture_output=True, text=True, check=True).stdout.strip()
    public = subprocess.run(["wg", "pubkey"], input=private + "\n", capture_output=True, text=True,
                            check=True).stdout.strip()
    c = {"id": secrets.token_hex(16), "private": private, "public": public,
         "psk": base64.b64encode(secrets.token_bytes(32)).decode()}
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump(c, f)
    return c


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--installer", required=True)
    p.add_argument("--hook", required=True)
    p.add_argument("--client", required=True)
    p.add_argument("--peer", action="append", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--profile")
    p.add_argument("ssh", nargs=argparse.REMAINDER)
    a = p.parse_args()
    ssh = a.ssh[1:] if a.ssh and a.ssh[0] == "--" else a.ssh

    with open(a.installer, encoding="utf-8") as f:
        installer = f.read()
    with open(a.hook, "rb") as f:
        hook = base64.b64encode(f.read()).decode()
    c = client(a.client)
    request = json.dumps({"id": c["id"], "client_public_key": c["public"], "preshared_key": c["psk"],
                          "peers": a.peer, "hook": hook}, separators=(",", ":"), sort_keys=True)
    stdin = request.encode()

    host = ssh[-1]
    command = ["ssh"] + ssh[:-1] + ["root@" + host, remoteCommand(installer)]
    proc = subprocess.run(command, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    stages, error, result, invalid = [], "", None, False
    for line in proc.stdout.decode("utf-8", "replace").splitlines():
        try:
            obj = json.loads(line)
        except ValueError:
            invalid = True
            continue
        if not isinstance(obj, dict):
            invalid = True
            continue
        if obj.get("stage"):
            stages.append(obj["stage"])
            print("stage:", obj["stage"], file=sys.stderr)
        if obj.get("error"):
            error = obj["error"]
        elif obj.get("server_ygg"):
            result = {k: obj.get(k) for k in ("server_ygg", "port", "address", "server_public_key")}
    with open(a.out, "w") as f:
        json.dump({"stages": stages, "error": error, "result": result, "status": proc.returncode,
                   "invalid": invalid, "lines": len(proc.stdout.splitlines())}, f, ensure_ascii=False)
    if result and a.profile:
        profile = {"version": 1, "id": c["id"], "name": "Torvane · " + host, "server_ygg": result["server_ygg"],
                   "port": result["port"], "address": result["address"], "server_address": "10.89.0.1",
                   "private_key": c["private"], "server_public_key": result["server_public_key"],
                   "preshared_key": c["psk"], "dns": "1.1.1.1", "mtu": 1200, "peers": a.peer}
        fd = os.open(a.profile, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump(profile, f, ensure_ascii=False)
    if error:
        print("error:", error, file=sys.stderr)
    return 0 if result and proc.returncode == 0 and not error else 1


if __name__ == "__main__":
    sys.exit(main())
