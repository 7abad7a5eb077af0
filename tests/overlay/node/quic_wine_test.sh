#!/bin/bash
# The Windows build's QUIC link under Wine against Debian's yggdrasil
# listening on quic:// on the loopback. Needs neither root nor a namespace:
# the listener has no TUN, no multicast and no peers, and both ends use only
# 127.0.0.1. Wine runs in the caller's prefix (WINEPREFIX), as the other
# Windows tests do.
# usage: quic_wine_test.sh TEST_EXE
# Exit 0 pass, 1 fail, 77 skipped (a component missing).
set -u
EXE=$(readlink -f "$1")
for tool in yggdrasil yggdrasilctl wine /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done

TMP=$(mktemp -d /tmp/torvane-quic-wine.XXXXXX)
YPID=""
cleanup() {
  [ -n "$YPID" ] && kill "$YPID" 2>/dev/null && wait "$YPID" 2>/dev/null
  exec 3>&- 2>/dev/null
  rm -rf "$TMP"
}
trap cleanup EXIT

yggdrasil -genconf -json >"$TMP/gen.json"
/usr/bin/python3 - "$TMP" <<'EOF'
import json, sys
d = sys.argv[1]
c = json.load(open(d + "/gen.json"))
c.update({"Listen": ["quic://127.0.0.1:0"], "Peers": [], "MulticastInterfaces": [], "IfName": "none",
          "AdminListen": "unix://" + d + "/ygg.sock"})
json.dump(c, open(d + "/ygg.json", "w"))
EOF
chmod 600 "$TMP/ygg.json"
KEY=$(yggdrasil -useconffile "$TMP/ygg.json" -publickey)
ADDRESS=$(yggdrasil -useconffile "$TMP/ygg.json" -address)
yggdrasil -useconffile "$TMP/ygg.json" -logto "$TMP/ygg.log" &
YPID=$!
PORT=""
for _ in $(seq 100); do
  PORT=$(sed -n 's/.*QUIC listener started on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$TMP/ygg.log" 2>/dev/null | head -n1)
  [ -n "$PORT" ] && break
  sleep 0.1
done
[ -n "$PORT" ] || { echo "FAIL: the listener did not start" >&2; cat "$TMP/ygg.log" >&2; exit 1; }

export WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree,mshtml="}
unset DISPLAY
mkfifo "$TMP/in"
TORVANE_TEST_QUIC_PEER="quic://127.0.0.1:$PORT?key=$KEY" TORVANE_TEST_QUIC_ADDRESS="$ADDRESS" \
  wine "$EXE" <"$TMP/in" >"$TMP/out" 2>&1 &
PID=$!
exec 3>"$TMP/in"

fails=0
ours=""
for _ in $(seq 900); do
  ours=$(tr -d '\r' <"$TMP/out" | sed -n 's/^linked //p' | head -n1)
  [ -n "$ours" ] && break
  kill -0 "$PID" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$ours" ]; then
  echo "FAIL: the Windows node did not link" >&2
  fails=1
else
  # The real node lists us, inbound over QUIC.
  yggdrasilctl -endpoint "unix://$TMP/ygg.sock" -json getpeers >"$TMP/peers.json"
  /usr/bin/python3 - "$TMP/peers.json" "$ours" <<'EOF' || fails=1
import json, sys
peers = json.load(open(sys.argv[1]))["peers"]
row = [p for p in peers if p.get("address") == sys.argv[2] and p.get("up")]
if not row or not row[0].get("inbound") or not row[0].get("remote", "").startswith("quic://"):
    print("FAIL: the real node's peers:", json.dumps(peers), file=sys.stderr)
    sys.exit(1)
EOF
fi
echo >&3
exec 3>&-
wait "$PID"
rc=$?
tr -d '\r' <"$TMP/out"
[ "$rc" = 0 ] || { echo "FAIL: the test program exited with $rc" >&2; fails=1; }
if [ "$fails" != 0 ]; then
  echo "--- yggdrasil log" >&2
  cat "$TMP/ygg.log" >&2
  exit 1
fi
echo "passed"
