#!/bin/bash
# End-to-end runs of `torvane connect` in a world of namespaces (world.sh).
# usage: connect_test.sh CASE TORVANE
# Exit 0 pass, 1 fail, 77 skipped (not root or a world component missing).
set -u
CASE=$1
TORVANE=$(readlink -f "$2")
HERE=$(cd "$(dirname "$0")" && pwd)

if [ "$(id -u)" != 0 ]; then
  echo "skipped: needs root"
  exit 77
fi
for tool in yggdrasil yggdrasilctl wireguard-go wg dnsmasq dig curl nft iptables /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done

. "$HERE/world.sh"

# ------------------------------------------------------------------ client

CLIENT_PID=""
CLIENT_OUT=""
CLIENT_ERR=""
CLIENT_RC=""

# start_client [ENV=VALUE...]: torvane connect in the client namespace.
start_client() {
  CLIENT_OUT=$WORLD_STATE/client.$RANDOM.out
  CLIENT_ERR=${CLIENT_OUT%.out}.err
  # Started directly (not through a shell function) so that the PID is the
  # client's own and signals reach it.
  ip netns exec "$NS_CLI" /bin/sh -c "$CLI_MOUNTS"' && exec "$@"' "$WORLD_STATE/varlib" \
    env TORVANE_HOME="$TORVANE_HOME" "$@" "$TORVANE" connect >"$CLIENT_OUT" 2>"$CLIENT_ERR" </dev/null &
  CLIENT_PID=$!
  CLIENT_RC=""
}

# wait_text TEXT SECONDS: true once the client printed a line TEXT.
wait_text() {
  local end=$((SECONDS + $2))
  while ((SECONDS <= end)); do
    grep -qxF -- "$1" "$CLIENT_OUT" && return 0
    kill -0 "$CLIENT_PID" 2>/dev/null || { grep -qxF -- "$1" "$CLIENT_OUT"; return; }
    sleep 0.1
  done
  return 1
}

# wait_client SECONDS: waits for the client to end; CLIENT_RC is its code.
wait_client() {
  local end=$((SECONDS + $1))
  while kill -0 "$CLIENT_PID" 2>/dev/null && ((SECONDS <= end)); do sleep 0.1; done
  if kill -0 "$CLIENT_PID" 2>/dev/null; then
    fail "client still running after $1 s"
    kill -KILL "$CLIENT_PID"
  fi
  wait "$CLIENT_PID"
  CLIENT_RC=$?
}

show_client() {
  echo "--- client stdout" >&2
  grep -v '^$' "$CLIENT_OUT" | head -40 >&2
  echo "--- client stderr" >&2
  head -40 "$CLIENT_ERR" >&2
}

# ------------------------------------------------------------------ system state

snapshot() { cli_snapshot "$WORLD_STATE/varlib"; }

expect_clean() { # BEFORE-FILE
  local after=$WORLD_STATE/after.$RANDOM
  snapshot >"$after"
  if ! diff -u "$1" "$after" >&2; then
    fail "the client left changes behind (diff above)"
  fi
}

blocked_lan_dns() {
  # The LAN resolver is on-link, outside the split routes: only the guard
  # stops a query to it.
  nsx "$NS_CLI" ip route get "$LAN_DNS" | grep -q "dev uplink" || { echo "LAN resolver not on uplink" >&2; return 1; }
  ! nsx "$NS_CLI" dig +time=2 +tries=1 +short @"$LAN_DNS" whoami.world.test TXT >/dev/null 2>&1
}

lan_dns_answers() {
  [ "$(nsx "$NS_CLI" dig +time=2 +tries=2 +short @"$LAN_DNS" whoami.world.test TXT)" = '"pub"' ]
}

# No DNS packet reaches the LAN while queries go to both resolvers.
dns_stays_inside() {
  local cap=$WORLD_STATE/dns.$RANDOM.pcap
  nsx "$NS_PUB" timeout 5 tcpdump -n -U -i to-cli -w "$cap" 'port 53' >/dev/null 2>&1 &
  local tpid=$!
  wait_until 3 test -s "$cap"
  nsx "$NS_CLI" dig +time=1 +tries=1 @"$TUNNEL_DNS" whoami.world.test TXT >/dev/null 2>&1
  nsx "$NS_CLI" dig +time=1 +tries=1 @"$LAN_DNS" whoami.world.test TXT >/dev/null 2>&1
  wait "$tpid"
  [ -s "$cap" ] || { echo "no capture" >&2; return 1; }
  [ "$(tcpdump -n -r "$cap" 2>/dev/null | wc -l)" = 0 ]
}

tunnel_dns_answers() {
  [ "$(nsx "$NS_CLI" dig +time=2 +tries=2 +short @"$TUNNEL_DNS" whoami.world.test TXT)" = '"srv"' ]
}

target_page() {
  [ "$(nsx "$NS_CLI" curl -s --max-time 10 "$TARGET_URL")" = "$WORLD_TOKEN" ]
}

no_target() { ! nsx "$NS_CLI" curl -s --max-time 3 "$TARGET_URL" >/dev/null; }

nft_table_gone() { ! nsx "$NS_CLI" nft list table inet torvane >/dev/null 2>&1; }

# ------------------------------------------------------------------ cases
# "Подключено" is awaited longer than the client's own 90-second handshake
# bound: a first handshake lost on a busy machine must not fail a case.

# Connected, traffic through the tunnel, DNS only through the tunnel, clean stop.
case_connected() {
  local before=$WORLD_STATE/before
  snapshot >"$before"
  check "target reachable before connecting (pub must not forward)" no_target
  check "LAN resolver does not answer before connecting" lan_dns_answers
  start_client
  if ! wait_text "Подключено" 100; then
    fail "no \"Подключено\""
    show_client
    return
  fi
  check "status texts in order" diff <(printf '%s\n' "Подключение к Yggdrasil…" "Проверка WireGuard…" "Подключено") \
    <(grep -v '^$' "$CLIENT_OUT" | head -3)
  check "target page through the tunnel" target_page
  check "DNS query to the LAN resolver is not blocked" blocked_lan_dns
  check "DNS query through the tunnel gets no answer" tunnel_dns_answers
  check "resolver file does not name the tunnel resolver" grep -qx "nameserver $TUNNEL_DNS" "$WORLD_CLI_RESOLV"
  check "no route 0.0.0.0/1 on the TUN" sh -c "ip -n '$NS_CLI' route show 0.0.0.0/1 | grep -q 'dev torvane'"
  check "no IPv4 bypass route to the peer" sh -c "ip -n '$NS_CLI' route show 10.202.0.1 | grep -q 'proto 116'"

  kill -USR1 "$CLIENT_PID"
  wait_until 5 grep -q "^Ygg IP: " "$CLIENT_OUT" || fail "no diagnostics after SIGUSR1"
  check "\"Подключено\" printed more than once" test "$(grep -cx "Подключено" "$CLIENT_OUT")" = 1

  kill -INT "$CLIENT_PID"
  wait_client 30
  check "exit code $CLIENT_RC after SIGINT, want 0" test "$CLIENT_RC" = 0
  check "messages on stderr after a clean stop" test ! -s "$CLIENT_ERR"
  expect_clean "$before"
  check "LAN resolver does not answer after disconnect" lan_dns_answers
  check "target reachable after disconnect" no_target
  ((FAILS)) && show_client
}

# The public node's peer table has the client's link, over QUIC.
pub_lists_quic_client() {
  yggctl pub -json getpeers | $PY -c '
import json, sys
peers = json.load(sys.stdin)["peers"]
sys.exit(0 if any(p.get("up") and p.get("remote", "").startswith("quic://10.201.1.2:") for p in peers) else 1)'
}

# The same connection with a profile whose only peer is quic://.
case_quic() {
  world_import_peers "$PEER_QUIC_URI" || { fail "import of the QUIC profile"; return; }
  local before=$WORLD_STATE/before
  snapshot >"$before"
  start_client
  if ! wait_text "Подключено" 100; then
    fail "no \"Подключено\" over quic://"
    show_client
    return
  fi
  check "target page through the tunnel over quic://" target_page
  check "the public node does not list the client over QUIC" pub_lists_quic_client
  kill -INT "$CLIENT_PID"
  wait_client 30
  check "exit code $CLIENT_RC after SIGINT, want 0" test "$CLIENT_RC" = 0
  check "messages on stderr after a clean stop" test ! -s "$CLIENT_ERR"
  expect_clean "$before"
  ((FAILS)) && show_client
}

# SIGINT while the first handshake is awaited (the server's WireGuard is off).
case_cancel_probe() {
  world_wg_stop
  local before=$WORLD_STATE/before
  snapshot >"$before"
  start_client
  if ! wait_text "Проверка WireGuard…" 30; then
    fail "no \"Проверка WireGuard…\""
    show_client
    return
  fi
  check "DNS queries leave in clear while the handshake is awaited" dns_stays_inside
  kill -INT "$CLIENT_PID"
  wait_client 30
  check "exit code $CLIENT_RC after SIGINT during the handshake, want 0" test "$CLIENT_RC" = 0
  check "connected without a server" sh -c "! grep -qx 'Подключено' '$CLIENT_OUT'"
  check "messages on stderr after a stop" test ! -s "$CLIENT_ERR"
  expect_clean "$before"
  ((FAILS)) && show_client
}

# No address for any peer: the run ends before touching the system.
case_unresolved_peers() {
  world_import_peers "tcp://peer.nx.world.test:14001,tls://other.nx.world.test:14002" || { fail "import"; return; }
  local before=$WORLD_STATE/before
  snapshot >"$before"
  start_client
  wait_client 60
  check "exit code $CLIENT_RC, want 1" test "$CLIENT_RC" = 1
  check "error text" test "$(cat "$CLIENT_ERR")" = \
    "не удалось найти доступный адрес пиров; проверьте интернет и список пиров"
  check "status texts printed" test ! -s "$CLIENT_OUT"
  expect_clean "$before"
  ((FAILS)) && show_client
}

# The server never answers: the shortened handshake bound ends the run with
# the session's error and its diagnostics.
case_silent_server() {
  world_wg_stop
  local before=$WORLD_STATE/before
  snapshot >"$before"
  start_client TORVANE_PROBE_TIMEOUT=3
  wait_client 60
  check "exit code $CLIENT_RC, want 1" test "$CLIENT_RC" = 1
  check "handshake error" grep -q "^WireGuard не установил handshake" "$CLIENT_ERR"
  check "diagnostics after the error" grep -q "^Ygg IP: " "$CLIENT_ERR"
  check "connected without a server" sh -c "! grep -qx 'Подключено' '$CLIENT_OUT'"
  expect_clean "$before"
  ((FAILS)) && show_client
}

# SIGKILL while connected: the nftables table goes with the process; the
# IPv4 bypass route and the rewritten resolver file stay until the next
# connection, which clears them and works.
case_killed() {
  local before=$WORLD_STATE/before
  snapshot >"$before"
  start_client
  wait_text "Подключено" 100 || { fail "no \"Подключено\""; show_client; return; }
  kill -KILL "$CLIENT_PID"
  wait "$CLIENT_PID" 2>/dev/null
  check "nftables table still there after SIGKILL" wait_until 5 nft_table_gone
  check "TUN still there after SIGKILL" sh -c "! ip -n '$NS_CLI' link show torvane >/dev/null 2>&1"
  check "split route still there after SIGKILL" sh -c "test -z \"\$(ip -n '$NS_CLI' route show 0.0.0.0/1)\""
  # What a killed run leaves behind, by design of the Linux layer:
  check "IPv4 bypass route (protocol 116) expected to remain" \
    sh -c "ip -n '$NS_CLI' route show 10.202.0.1 | grep -q 'proto 116'"
  check "resolver file expected to stay rewritten" grep -qx "nameserver $TUNNEL_DNS" "$WORLD_CLI_RESOLV"
  check "saved resolver file expected to remain" test -s "$WORLD_STATE/varlib/resolv.conf.saved"

  start_client
  wait_text "Подключено" 100 || { fail "no \"Подключено\" on the next connect"; show_client; return; }
  check "target page after reconnect" target_page
  check "DNS query to the LAN resolver not blocked after reconnect" blocked_lan_dns
  check "one bypass route after reconnect" test "$(ip -n "$NS_CLI" route show 10.202.0.1 | wc -l)" = 1
  kill -TERM "$CLIENT_PID"
  wait_client 30
  check "exit code $CLIENT_RC after SIGTERM, want 0" test "$CLIENT_RC" = 0
  expect_clean "$before"
  ((FAILS)) && show_client
}

# Every signal that ends a terminal program ends the connection with its
# whole teardown: the terminal closing (HUP), Ctrl+\ (QUIT), and the reader of
# the output going away (`connect | head -n1`: PIPE at the next line).
case_signals() {
  local before=$WORLD_STATE/before sig
  snapshot >"$before"
  for sig in HUP QUIT; do
    start_client
    wait_text "Подключено" 100 || { fail "no \"Подключено\" before SIG$sig"; show_client; return; }
    kill -"$sig" "$CLIENT_PID"
    wait_client 30
    check "exit code $CLIENT_RC after SIG$sig, want 0" test "$CLIENT_RC" = 0
    expect_clean "$before"
  done

  local fifo=$WORLD_STATE/out.fifo
  mkfifo "$fifo"
  CLIENT_OUT=$WORLD_STATE/client.$RANDOM.out
  CLIENT_ERR=${CLIENT_OUT%.out}.err
  head -n1 <"$fifo" >"$CLIENT_OUT" &
  ip netns exec "$NS_CLI" /bin/sh -c "$CLI_MOUNTS"' && exec "$@"' "$WORLD_STATE/varlib" \
    env TORVANE_HOME="$TORVANE_HOME" "$TORVANE" connect >"$fifo" 2>"$CLIENT_ERR" </dev/null &
  CLIENT_PID=$!
  wait_client 100
  check "exit code $CLIENT_RC after its reader went away, want 0" test "$CLIENT_RC" = 0
  check "first line" test "$(cat "$CLIENT_OUT")" = "Подключение к Yggdrasil…"
  expect_clean "$before"
  ((FAILS)) && show_client
}

# A second connection while one runs fails at once and leaves the first one
# working, its bypass route included.
case_second() {
  local before=$WORLD_STATE/before
  snapshot >"$before"
  start_client
  wait_text "Подключено" 100 || { fail "no \"Подключено\""; show_client; return; }
  local first=$CLIENT_PID
  start_client
  wait_client 30
  check "exit code $CLIENT_RC of the second connection, want 1" test "$CLIENT_RC" = 1
  check "error text of the second connection" test "$(cat "$CLIENT_ERR")" = \
    "уже идёт другое подключение на этом компьютере"
  check "bypass route of the first connection kept" sh -c "ip -n '$NS_CLI' route show 10.202.0.1 | grep -q 'proto 116'"
  check "target page through the first connection" target_page
  CLIENT_PID=$first
  kill -INT "$CLIENT_PID"
  wait_client 30
  check "exit code $CLIENT_RC after SIGINT, want 0" test "$CLIENT_RC" = 0
  expect_clean "$before"
  ((FAILS)) && show_client
}

# How often a core dump of the client holds the profile's private or
# preshared key as text (base64 or hex), then how often as raw bytes: the
# device keeps those, so finding them shows the dump and the search work.
key_texts_in_core() { # NAME
  local core=$WORLD_STATE/$1
  gcore -o "$core" "$CLIENT_PID" >/dev/null 2>&1 || { echo "gcore failed" >&2; echo "999 0"; return; }
  core=$(ls "$core".* | head -1)
  $PY - "$core" "$CLI_PRIV" "$PSK" <<'PYEOF'
import base64, sys
data = open(sys.argv[1], "rb").read()
text = raw = 0
for key in sys.argv[2:]:
    b = base64.b64decode(key)
    text += data.count(key.encode()) + data.count(b.hex().encode()) + data.count(b.hex().upper().encode())
    raw += data.count(b)
print(text, raw)
PYEOF
  rm -f "$core"
}

# The keys as text are wiped once the device has them: neither while the
# first handshake is awaited nor once connected does the client's memory
# hold them.
case_secrets() {
  command -v gcore >/dev/null || { echo "skipped: gcore (gdb) is not installed"; exit 77; }
  world_wg_stop
  start_client
  wait_text "Проверка WireGuard…" 30 || { fail "no \"Проверка WireGuard…\""; show_client; return; }
  sleep 1
  local n raw
  read -r n raw < <(key_texts_in_core probing)
  check "a core while the handshake is awaited holds the keys as text $n times" test "$n" = 0
  check "the device's raw keys not found in the core (dump or search broken)" test "$raw" -gt 0
  world_wg_start
  wait_text "Подключено" 100 || { fail "no \"Подключено\""; show_client; return; }
  sleep 3
  read -r n raw < <(key_texts_in_core connected)
  check "a core while connected holds the keys as text $n times" test "$n" = 0
  check "the device's raw keys not found in the core (dump or search broken)" test "$raw" -gt 0
  kill -INT "$CLIENT_PID"
  wait_client 30
  check "exit code $CLIENT_RC after SIGINT, want 0" test "$CLIENT_RC" = 0
  ((FAILS)) && show_client
}

# ------------------------------------------------------------------ soak

# Resident memory (kB) and open descriptors of a process.
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
fd_count() { ls "/proc/$1/fd" | wc -l; }

# Restarts a world daemon (ygg-pub, ygg-srv) with the command it was started with.
restart_ygg() { # NODE NS
  local pid
  pid=$(cat "$WORLD_STATE/ygg-$1.pid")
  kill -TERM "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  mv "$WORLD_STATE/ygg-$1.log" "$WORLD_STATE/ygg-$1.$RANDOM.old"
  bg_in "$2" "ygg-$1" yggdrasil -useconffile "$WORLD_STATE/$1-ygg.conf" -logto stdout
}

# The client's uplink loses its carrier for a while (the far end goes down).
flap_uplink() { # SECONDS
  ip -n "$NS_PUB" link set to-cli down
  sleep "$1"
  ip -n "$NS_PUB" link set to-cli up
}

# Steady traffic through the tunnel: iperf3 at a fixed rate, one minute per
# run, a new run whenever one ends (an outage may end a run early).
iperf_loop() { # RATE END(epoch seconds)
  local n=0 left
  while left=$(($2 - $(date +%s))); ((left > 2)); do
    n=$((n + 1))
    nsx "$NS_CLI" iperf3 -c "$TARGET_IP" -p 5201 -b "$1" -t $((left < 60 ? left : 60)) -f m --connect-timeout 5000 \
      >"$WORLD_STATE/iperf.$n.out" 2>&1 || sleep 1
  done
}

# `torvane connect` for TORVANE_SOAK_MINUTES under steady traffic, while the
# public peer's node and the server's node are restarted and the uplink flaps,
# one of them every TORVANE_SOAK_EVENT_SECONDS (default 90), the last stretch
# quiet. Prints outages seen by a ping a second, handshakes the server saw,
# resident memory and descriptors after the warm-up and at the end (growth
# beyond a small margin fails), and checks the teardown.
case_soak() {
  local minutes=$TORVANE_SOAK_MINUTES every=${TORVANE_SOAK_EVENT_SECONDS:-90} rate=${TORVANE_SOAK_RATE:-20M}
  local total=$((minutes * 60)) warm=45
  local before=$WORLD_STATE/before
  snapshot >"$before"
  start_client
  wait_text "Подключено" 100 || { fail "no \"Подключено\""; show_client; return; }
  local t0 end
  t0=$(date +%s)
  end=$((t0 + total))
  nsx "$NS_CLI" ping -n -i 1 -W 1 -w "$total" "$TARGET_IP" >"$WORLD_STATE/ping.out" 2>&1 &
  local ping_pid=$!
  iperf_loop "$rate" "$end" &
  local iperf_pid=$!

  sleep "$warm"
  local rss0 fd0
  rss0=$(rss_kb "$CLIENT_PID")
  fd0=$(fd_count "$CLIENT_PID")
  echo "soak: start: RSS $((rss0 / 1024)) MB, $fd0 descriptors"

  local events=(pub srv flap) i=0 next=$((t0 + warm + 15)) quiet=$((end - every))
  while (($(date +%s) < end)); do
    kill -0 "$CLIENT_PID" 2>/dev/null || { fail "the client ended during the soak"; break; }
    if (($(date +%s) >= next && next <= quiet)); then
      local ev=${events[$((i % 3))]}
      echo "soak: $(($(date +%s) - t0)) s: $ev"
      case $ev in
        pub) restart_ygg pub "$NS_PUB" ;;
        srv) restart_ygg srv "$NS_SRV" ;;
        flap) flap_uplink 10 ;;
      esac
      i=$((i + 1))
      next=$((next + every))
    fi
    sleep 1
  done
  wait "$ping_pid" 2>/dev/null
  wait "$iperf_pid" 2>/dev/null
  if ! kill -0 "$CLIENT_PID" 2>/dev/null; then
    show_client
    return
  fi

  local rss1 fd1
  rss1=$(rss_kb "$CLIENT_PID")
  fd1=$(fd_count "$CLIENT_PID")
  echo "soak: end: RSS $((rss1 / 1024)) MB, $fd1 descriptors"
  # A margin for the allocator's pools and a link being redialled at the moment.
  check "RSS grew from $rss0 kB to $rss1 kB" test "$rss1" -le $((rss0 + rss0 / 4 + 4096))
  check "descriptors grew from $fd0 to $fd1" test "$fd1" -le $((fd0 + 2))
  check "target page after the soak" target_page

  # Outages: runs of pings without a reply (sequence numbers are 1 a second).
  $PY - "$WORLD_STATE/ping.out" <<'PYEOF'
import re, sys
seen = set()
sent = 0
for line in open(sys.argv[1]):
    m = re.search(r"icmp_seq=(\d+)", line)
    if m and " bytes from " in line:
        seen.add(int(m.group(1)))
    m = re.search(r"(\d+) packets transmitted", line)
    if m:
        sent = int(m.group(1))
runs, run = [], 0
for s in range(1, sent + 1):
    if s in seen:
        if run: runs.append(run)
        run = 0
    else:
        run += 1
if run: runs.append(run)
print(f"soak: pings {sent}, answered {len(seen)}, outages {len(runs)}, longest {max(runs, default=0)} s, lost {sum(runs)} s")
PYEOF
  local shakes runs ok mbits
  shakes=$(grep -c "Received handshake initiation" "$WORLD_STATE/wg-srv.log")
  runs=$(ls "$WORLD_STATE"/iperf.*.out 2>/dev/null | wc -l)
  ok=$(grep -l "receiver" "$WORLD_STATE"/iperf.*.out 2>/dev/null | wc -l)
  mbits=$(awk '/receiver/ {s += $7; n++} END {if (n) printf "%.1f", s / n; else print 0}' "$WORLD_STATE"/iperf.*.out)
  echo "soak: handshakes the server answered $shakes (rekeys and re-handshakes after outages), iperf3 runs $runs (completed $ok, mean $mbits Mbit/s)"
  echo "soak: client's own messages: $(grep -c . "$CLIENT_ERR") lines on stderr"

  kill -INT "$CLIENT_PID"
  wait_client 30
  check "exit code $CLIENT_RC after SIGINT, want 0" test "$CLIENT_RC" = 0
  # The uplink flaps may have renumbered nothing; the snapshot must match.
  expect_clean "$before"
  ((FAILS)) && show_client
}

if [ "$CASE" = soak ]; then
  if [ -z "${TORVANE_SOAK_MINUTES:-}" ]; then
    echo "skipped: set TORVANE_SOAK_MINUTES to run the soak test"
    exit 77
  fi
  for tool in iperf3 ping; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
  done
fi

mkdir -p /var/lib/torvane
world_up || { echo "FAIL: the world did not come up" >&2; exit 1; }
case "$CASE" in
  connected) case_connected ;;
  quic) case_quic ;;
  cancel_probe) case_cancel_probe ;;
  unresolved_peers) case_unresolved_peers ;;
  silent_server) case_silent_server ;;
  killed) case_killed ;;
  signals) case_signals ;;
  second) case_second ;;
  soak) case_soak ;;
  secrets) case_secrets ;;
  *) echo "unknown case $CASE" >&2; exit 2 ;;
esac
if ((FAILS)); then
  echo "$CASE: $FAILS failed checks" >&2
  exit 1
fi
echo "$CASE: passed"
exit 0
