#!/bin/bash
# The Windows build's whole connection, for real, under Wine, in the
# end-to-end world of namespaces (../world.sh): the real overlay node,
# WireGuard device and adapter code run in the client namespace; the test
# wintun.dll carries the adapter's packets over loopback UDP to tun_bridge.py,
# which puts them on a Linux TUN; only the IP Helper and WFP calls go to a
# recording fake, and this script sets the equivalent routes on the TUN.
# usage: connect_wine_test.sh CONNECT_EXE WINTUN_DLL
# Exit 0 pass, 1 fail, 77 skipped (not root or a component missing).
set -u
# The client may be gone before it is told to stop.
trap "" PIPE
EXE=$(readlink -f "$1")
DLL=$(readlink -f "$2")
HERE=$(cd "$(dirname "$0")" && pwd)

if [ "$(id -u)" != 0 ]; then
  echo "skipped: needs root"
  exit 77
fi
for tool in yggdrasil yggdrasilctl wireguard-go wg dnsmasq dig curl wine wineserver /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
[ -c /dev/net/tun ] || { echo "skipped: no /dev/net/tun"; exit 77; }

export WORLD_NO_STORE=1
. "$HERE/../world.sh"

world_up || { echo "FAIL: the world did not come up" >&2; exit 1; }

TUN=wtun0
BRIDGE_PORT=40711   # the bridge listens here for what the adapter writes
ADAPTER_PORT=40712  # the DLL listens here for what the adapter is to read

# A Wine prefix of its own, made inside the client namespace: Wine's server
# owns the sockets of its programs, so it must run in that namespace.
export WINEPREFIX=$WORLD_STATE/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
nsx "$NS_CLI" wine wineboot -i >/dev/null 2>&1
nsx "$NS_CLI" wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
nsx "$NS_CLI" wineserver -w
nsx "$NS_CLI" wineserver -p
nsx "$NS_CLI" wine cmd /c exit >/dev/null 2>&1 </dev/null

bg_in "$NS_CLI" bridge /usr/bin/python3 -u "$HERE/tun_bridge.py" "$TUN" "$BRIDGE_PORT" "$ADAPTER_PORT"
wait_until 10 grep -qx ready "$WORLD_STATE/bridge.log" || { fail "the TUN bridge did not start"; cat "$WORLD_STATE/bridge.log" >&2; exit 1; }
ip -n "$NS_CLI" addr add 10.89.0.2/32 dev "$TUN"
ip -n "$NS_CLI" link set "$TUN" mtu 1280 up

# A Unix path as the Windows program sees it (Wine's Z: drive is the root).
winpath() { printf 'Z:%s' "${1//\//\\}"; }

OUT=$WORLD_STATE/client.out
ERR=$WORLD_STATE/client.err
mkfifo "$WORLD_STATE/stop"
ip netns exec "$NS_CLI" env TORVANE_TEST_WINTUN_BRIDGE="127.0.0.1:$BRIDGE_PORT" \
  TORVANE_TEST_WINTUN_LISTEN="$ADAPTER_PORT" \
  wine "$EXE" "$(winpath "$WORLD_STATE/profile.json")" "$(winpath "$DLL")" <"$WORLD_STATE/stop" >"$OUT" 2>"$ERR" &
PID=$!
exec 3>"$WORLD_STATE/stop"

# The client's output without the carriage returns of Windows line ends.
out() { tr -d '\r' <"$OUT"; }

wait_text() { # TEXT SECONDS
  local end=$((SECONDS + $2))
  while ((SECONDS <= end)); do
    out | grep -qxF -- "$1" && return 0
    kill -0 "$PID" 2>/dev/null || { out | grep -qxF -- "$1"; return; }
    sleep 0.2
  done
  return 1
}

show() {
  echo "--- client stdout" >&2; out | head -60 >&2
  echo "--- client stderr" >&2; head -40 "$ERR" >&2
  echo "--- bridge" >&2; tail -5 "$WORLD_STATE/bridge.log" >&2
}

target_page() { [ "$(nsx "$NS_CLI" curl -s --max-time 10 "$TARGET_URL")" = "$WORLD_TOKEN" ]; }
tunnel_dns_answers() {
  [ "$(nsx "$NS_CLI" dig +time=2 +tries=2 +short @"$TUNNEL_DNS" whoami.world.test TXT)" = '"srv"' ]
}

if wait_text "Подключено" 100; then
  check "status texts in order" diff <(printf '%s\n' "Подключение к Yggdrasil…" "Проверка WireGuard…" "Подключено") \
    <(out | grep -E '^(Подключ|Провер)' | head -3)
  # What the client asked of IP Helper, done on the TUN: the split routes and
  # the peer's bypass.
  check "split routes asked for" sh -c "tr -d '\r' <'$OUT' | grep -qx 'route+ 0.0.0.0/1 adapter'"
  check "bypass asked for" sh -c "tr -d '\r' <'$OUT' | grep -q '^route+ 10.202.0.1/32 via 10.201.1.1$'"
  ip -n "$NS_CLI" route add 10.202.0.1/32 via 10.201.1.1 dev uplink
  ip -n "$NS_CLI" route add 0.0.0.0/1 dev "$TUN"
  ip -n "$NS_CLI" route add 128.0.0.0/1 dev "$TUN"
  check "target page through the Windows client" wait_until 20 target_page
  check "DNS through the Windows client" tunnel_dns_answers
else
  fail "no \"Подключено\""
fi

echo stop >&3
exec 3>&-
end=$((SECONDS + 40))
while kill -0 "$PID" 2>/dev/null && ((SECONDS <= end)); do sleep 0.2; done
if kill -0 "$PID" 2>/dev/null; then
  fail "the client did not stop within 40 s"
  kill -KILL "$PID"
fi
wait "$PID"
RC=$?
check "exit code $RC after a clean stop, want 0" test "$RC" = 0
check "nothing left behind" sh -c "tr -d '\r' <'$OUT' | grep -qx 'left: nothing'"
check "adapter closed once" sh -c "tr -d '\r' <'$OUT' | grep -qx 'adapter closed: 1'"
ip -n "$NS_CLI" route del 0.0.0.0/1 dev "$TUN" 2>/dev/null
ip -n "$NS_CLI" route del 128.0.0.0/1 dev "$TUN" 2>/dev/null
ip -n "$NS_CLI" route del 10.202.0.1/32 2>/dev/null
if ((FAILS)); then
  show
  exit 1
fi
echo "wine_connected: passed"
