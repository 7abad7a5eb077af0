#!/usr/bin/python3
# Runs `torvane install` and records what a user sees.
#
# usage: provision_cli.py [--answer-fingerprint SHA256:…] --out FILE -- COMMAND...
#
# With --answer-fingerprint the command runs on a terminal of its own (a pty):
# when it asks whether to trust the server's key, the fingerprint it printed
# is compared with the given one and the question answered "да" when they
# are equal, "нет" otherwise. Without it the command runs with standard input
# from /dev/null and its output on pipes. Everything shown goes verbatim to
# FILE.transcript; FILE gets {"status", "stages", "fingerprint", "asked",
# "saved", "error"} where stages are the lines between the authentication
# line and "Профиль сохранён:".
import argparse
import json
import os
import pty
import subprocess
import sys

FINGERPRINT = "Отпечаток SSH ключа сервера: "
QUESTION = "Сверьте отпечаток с сервером. Доверять ключу и установить Torvane? [да/нет]: "
AUTH = "SSH: подключение и аутентификация…"
SAVED = "Профиль сохранён:"


def on_terminal(command, expected):
    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.execvp(command[0], command)
        finally:
            os._exit(127)
    seen = b""
    answered = False
    while True:
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
        text = seen.decode("utf-8", "replace")
        if not answered and QUESTION in text:
            shown = [ln[len(FINGERPRINT):].strip() for ln in text.replace("\r", "").split("\n")
                     if ln.startswith(FINGERPRINT)]
            os.write(fd, "да\n".encode() if shown == [expected] else "нет\n".encode())
            answered = True
    os.close(fd)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status), seen.decode("utf-8", "replace").replace("\r\n", "\n"), answered


def on_pipes(command):
    proc = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out = proc.stdout.decode("utf-8", "replace")
    err = proc.stderr.decode("utf-8", "replace")
    return proc.returncode, out + err, False, err


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--answer-fingerprint")
    p.add_argument("--out", required=True)
    p.add_argument("command", nargs=argparse.REMAINDER)
    a = p.parse_args()
    command = a.command[1:] if a.command and a.command[0] == "--" else a.command

    if a.answer_fingerprint:
        status, shown, asked = on_terminal(command, a.answer_fingerprint)
        err = ""
    else:
        status, shown, asked, err = on_pipes(command)
    with open(a.out + ".transcript", "w", encoding="utf-8") as f:
        f.write(shown)

    lines = shown.split("\n")
    fingerprints = [ln[len(FINGERPRINT):].strip() for ln in lines if ln.startswith(FINGERPRINT)]
    stages = []
    if AUTH in lines:
        for ln in lines[lines.index(AUTH) + 1:]:
            if ln == SAVED:
                break
            stages.append(ln)
    with open(a.out, "w", encoding="utf-8") as f:
        json.dump({"status": status, "stages": stages, "fingerprint": fingerprints, "asked": asked,
                   "saved": SAVED in lines, "error": err.strip()}, f, ensure_ascii=False)
    return 0 if status == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
