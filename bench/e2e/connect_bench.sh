#!/bin/bash
# Side-by-side figures for `torvane connect` and a reference client built from
# Debian's yggdrasil and wireguard-go (TUNs in the client namespace, the same
# split and bypass routes), in one world of namespaces (tests/e2e/world.sh)
# and one run:
#   - connect time: start → "Подключено" (ours) or → first handshake (reference), median of RUNS;
#     ours also with only a tls:// and only a quic:// peer
#   - iperf3 throughput through the tunnel to the target and back (single TCP stream, SECS seconds)
#   - client CPU seconds per GB moved (each way), peak RSS of the client processes
#   - ping through the tunnel, idle and while one iperf3 stream fills an
#     uplink limited to RATE both ways (queueing delay added by the client)
#   - what the path's ciphers alone cost per GB on this machine
#     (bench_crypto_floor beside the program's build, run in the same run),
#     and the client's CPU per GB against it, each way
# Prints the figures and the ratios ours/reference. Needs root.
# usage: connect_bench.sh [TORVANE]   (default: build/linux/src/cli/torvane)
# env: RUNS (5), SECS (10), RATE (20mbit); PERF_OUT=PREFIX also records a
# `perf` profile of our client during each iperf3 run (PREFIX.out.data,
# PREFIX.back.data; read with `perf report -i FILE`); ACCOUNT=PREFIX ends with
# the per-stage account: our client once more, under callgrind, moving
# ACCOUNT_MB (40) MB each way, its instructions per packet for every stage of
# the path (bench/e2e/stage_account.py; the profiles PREFIX.out, PREFIX.back);
# ONLY_ACCOUNT=1 (with ACCOUNT) skips everything else
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
TORVANE=$(readlink -f "${1:-$ROOT/build/linux/src/cli/torvane}")
RUNS=${RUNS:-5}
SECS=${SECS:-10}
RATE=${RATE:-20mbit}
[ "$(id -u)" = 0 ] || { echo "needs root" >&2; exit 1; }
[ -x "$TORVANE" ] || { echo "no program at $TORVANE" >&2; exit 1; }
FLOOR_BIN=${FLOOR_BIN:-$(dirname "$TORVANE")/../../bench/overlay_node/bench_crypto_floor}
[ -x "$FLOOR_BIN" ] || { echo "no crypto floor bench at $FLOOR_BIN" >&2; exit 1; }

. "$ROOT/tests/e2e/world.sh"
mkdir -p /var/lib/torvane
world_up || { echo "the world did not come up" >&2; exit 1; }

TICK=$(getconf CLK_TCK)
REF_WG=${WORLD_PREFIX:0:11}wc
now() { date +%s.%N; }
cpu_seconds() { # PID...: user+system time of the processes, in seconds
  local total=0 p
  for p in "$@"; do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat")))
  done
  echo "scale=3; $total / $TICK" | bc
}
peak_rss_kb() { # PID...: sum of VmHWM
  local total=0 p
  for p in "$@"; do total=$((total + $(awk '/^VmHWM/ {print $2}' "/proc/$p/status"))); done
  echo $total
}
switches() { # PID: context switches of all the process's threads so far
  cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/ {n += $2} END {print n + 0}'
}
median() { sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

# iperf3 from the client to the target; prints "Mbit/s bytes".
iperf() { # [-R]: from the target to the client
  nsx "$NS_CLI" iperf3 -c "$TARGET_IP" -p 5201 -t "$SECS" -J "$@" >"$WORLD_STATE/iperf.json"
  $PY - "$WORLD_STATE/iperf.json" <<'EOF'
import json, sys
r = json.load(open(sys.argv[1]))
s = r.get("end", {}).get("sum_received")
if not s:
    sys.exit("iperf3: " + r.get("error", "no result"))
print("%.1f %d" % (s["bits_per_second"] / 1e6, s["bytes"]))
EOF
}

# ------------------------------------------------------------------ ours
OUR_PID=""
our_start() {
  OUR_OUT=$WORLD_STATE/our.out
  # Emptied here, not by the background job's redirection: the wait below
  # must not find the previous run's "Подключено" (and stop a client that
  # has not yet set up its signal handling, ignoring SIGINT as a background
  # job of a script does).
  : >"$OUR_OUT"
  ip netns exec "$NS_CLI" /bin/sh -c "$CLI_MOUNTS"' && exec "$@"' "$WORLD_STATE/varlib" \
    env TORVANE_HOME="$TORVANE_HOME" ${OUR_WRAP:-} "$TORVANE" connect >"$OUR_OUT" 2>"$WORLD_STATE/our.err" </dev/null &
  OUR_PID=$!
}
# A connect slower than 10 s leaves its diagnostics of that moment in
# slow.txt, printed at the end.
our_wait_connected() {
  local start=$SECONDS asked=""
  while ! grep -qx "Подключено" "$OUR_OUT"; do
    kill -0 "$OUR_PID" 2>/dev/null || return 1
    if [ -z "$asked" ] && ((SECONDS - start > 10)); then
      asked=1
      kill -USR1 "$OUR_PID"
      sleep 0.5
      { echo "--- a connect still waiting after 10 s:"; cat "$OUR_OUT"; } >>"$WORLD_STATE/slow.txt"
    fi
    sleep 0.01
  done
}
our_stop() {
  kill -INT "$OUR_PID"
  wait "$OUR_PID"
}

# ------------------------------------------------------------------ reference
REF_YGG=""
REF_WGPID=""
ygg_conf "$WORLD_STATE/cli-ygg.conf" "" "$PEER_URI" ygg0 "$WORLD_STATE/cli-ygg.sock"
(umask 077 && echo "$CLI_PRIV" >"$WORLD_STATE/cli.key")
ref_start() {
  ip -n "$NS_CLI" route replace 10.202.0.1/32 via 10.201.1.1 dev uplink
  ip netns exec "$NS_CLI" yggdrasil -useconffile "$WORLD_STATE/cli-ygg.conf" -logto stdout \
    >"$WORLD_STATE/ref-ygg.log" 2>&1 </dev/null &
  REF_YGG=$!
  ip netns exec "$NS_CLI" wireguard-go -f "$REF_WG" >"$WORLD_STATE/ref-wg.log" 2>&1 </dev/null &
  REF_WGPID=$!
  wait_until 10 nsx "$NS_CLI" wg show "$REF_WG" || return 1
  nsx "$NS_CLI" wg set "$REF_WG" private-key "$WORLD_STATE/cli.key" peer "$SRV_PUB" \
    preshared-key "$WORLD_STATE/psk" endpoint "[$SRV_YGG]:$WG_PORT" allowed-ips 0.0.0.0/0 persistent-keepalive 25
  ip -n "$NS_CLI" addr add 10.89.0.2/32 dev "$REF_WG"
  ip -n "$NS_CLI" link set "$REF_WG" mtu 1280 up
  ip -n "$NS_CLI" route replace 0.0.0.0/1 dev "$REF_WG"
  ip -n "$NS_CLI" route replace 128.0.0.0/1 dev "$REF_WG"
}
ref_handshake() {
  local t
  t=$(nsx "$NS_CLI" wg show "$REF_WG" latest-handshakes 2>/dev/null | awk '{print $2}')
  [ -n "$t" ] && [ "$t" != 0 ]
}
ref_wait_connected() {
  while ! ref_handshake; do
    kill -0 "$REF_WGPID" 2>/dev/null || return 1
    sleep 0.01
  done
}
ref_stop() {
  kill -TERM "$REF_WGPID" "$REF_YGG" 2>/dev/null
  wait "$REF_WGPID" "$REF_YGG" 2>/dev/null
  ip -n "$NS_CLI" link del "$REF_WG" 2>/dev/null
  ip -n "$NS_CLI" route del 10.202.0.1/32 2>/dev/null
  rm -f "/run/wireguard/$REF_WG.sock"
}

# ------------------------------------------------------------------ runs
declare -A R
profile() { # NAME WAY: with PERF_OUT, perf records our client through the coming iperf3 run
  [ -n "${PERF_OUT:-}" ] && [ "$1" = our ] || return 0
  perf record -q -g -F 499 -p "$OUR_PID" -o "$PERF_OUT.$2.data" -- sleep "$SECS" >/dev/null 2>&1 &
}
measure() { # NAME: connect times, then throughput, CPU and RSS while connected
  local name=$1 i t0 t1 times=""
  for ((i = 0; i < RUNS; i++)); do
    t0=$(now)
    "${name}_start" || { echo "$name did not start" >&2; exit 1; }
    "${name}_wait_connected" || { echo "$name did not connect" >&2; exit 1; }
    t1=$(now)
    times+="$(printf '%.3f' "$(echo "$t1 - $t0" | bc)") "
    if ((i < RUNS - 1)); then "${name}_stop"; sleep 1; fi
  done
  R[$name.times]=$times
  R[$name.connect]=$(tr ' ' '\n' <<<"$times" | grep . | median)
  sleep 2
  local pids
  if [ "$name" = our ]; then pids=$OUR_PID; else pids="$REF_YGG $REF_WGPID"; fi
  local c0 c1 res s0 s1 sw
  c0=$(cpu_seconds $pids)
  s0=0
  for p in $pids; do s0=$((s0 + $(switches "$p"))); done
  profile "$name" out
  if ! res=$(iperf); then
    echo "iperf3 failed for $name" >&2
    if [ "$name" = our ]; then
      kill -USR1 "$OUR_PID" 2>/dev/null
      sleep 0.5
      cat "$OUR_OUT" "$WORLD_STATE/our.err" >&2
    fi
    exit 1
  fi
  c1=$(cpu_seconds $pids)
  s1=0
  for p in $pids; do s1=$((s1 + $(switches "$p"))); done
  R[$name.mbps]=${res% *}
  local bytes=${res#* }
  R[$name.sw]=$(printf '%.0f' "$(echo "scale=3; ($s1 - $s0) * 1000000 / $bytes" | bc)")
  R[$name.cpu]=$(echo "scale=3; $c1 - $c0" | bc)
  R[$name.cpugb]=$(printf '%.2f' "$(echo "scale=3; (${R[$name.cpu]}) * 1000000000 / $bytes" | bc)")
  sleep 1
  c0=$(cpu_seconds $pids)
  s0=0
  for p in $pids; do s0=$((s0 + $(switches "$p"))); done
  profile "$name" back
  res=$(iperf -R) || { echo "iperf3 -R failed for $name" >&2; exit 1; }
  c1=$(cpu_seconds $pids)
  s1=0
  for p in $pids; do s1=$((s1 + $(switches "$p"))); done
  R[$name.mbpsR]=${res% *}
  bytes=${res#* }
  R[$name.cpugbR]=$(printf '%.2f' "$(echo "scale=3; ($c1 - $c0) * 1000000000 / $bytes" | bc)")
  R[$name.swR]=$(printf '%.0f' "$(echo "scale=3; ($s1 - $s0) * 1000000 / $bytes" | bc)")
  R[$name.rss]=$(peak_rss_kb $pids)
  "${name}_stop"
}

# Average ping RTT in ms: idle, then under one iperf3 stream.
loaded_rtt() { # NAME
  local name=$1
  "${name}_start" || { echo "$name did not start" >&2; exit 1; }
  "${name}_wait_connected" || { echo "$name did not connect" >&2; exit 1; }
  sleep 2
  R[$name.idle]=$(nsx "$NS_CLI" ping -c 5 -i 0.2 -q "$TARGET_IP" | awk -F/ '/^rtt/ {print $5}')
  nsx "$NS_CLI" iperf3 -c "$TARGET_IP" -p 5201 -t $((SECS + 4)) >/dev/null 2>&1 &
  local load=$!
  sleep 3
  R[$name.loaded]=$(nsx "$NS_CLI" ping -c $((SECS * 2)) -i 0.5 -q "$TARGET_IP" | awk -F/ '/^rtt/ {print $5}')
  wait $load
  "${name}_stop"
}

if [ -z "${ONLY_ACCOUNT:-}" ]; then
# The ciphers' own cost, right before the clients run on the same machine.
"$FLOOR_BIN" --mtu 1280 >"$WORLD_STATE/floor.txt" || { echo "the crypto floor bench failed" >&2; exit 1; }
R[floor.out]=$(awk '/^floor out/ {print $3}' "$WORLD_STATE/floor.txt")
R[floor.back]=$(awk '/^floor back/ {print $3}' "$WORLD_STATE/floor.txt")

measure our
sleep 2
measure ref

# Connect times alone with a profile whose only peer is URI, for the other
# transports of the public node.
connect_only() { # NAME URI
  world_import_peers "$2" || { echo "the profile with $2 was not imported" >&2; exit 1; }
  local i t0 t1 times=""
  for ((i = 0; i < RUNS; i++)); do
    t0=$(now)
    our_start
    our_wait_connected || { echo "no connect over $2" >&2; cat "$OUR_OUT" "$WORLD_STATE/our.err" >&2; exit 1; }
    t1=$(now)
    times+="$(printf '%.3f' "$(echo "$t1 - $t0" | bc)") "
    our_stop
    sleep 1
  done
  R[$1.times]=$times
  R[$1.connect]=$(tr ' ' '\n' <<<"$times" | grep . | median)
}
sleep 2
connect_only tls "$PEER_TLS_URI"
connect_only quic "$PEER_QUIC_URI"
"$TORVANE" select 0 >/dev/null  # the tcp:// profile again
tc -n "$NS_CLI" qdisc add dev uplink root tbf rate "$RATE" burst 32kbit latency 50ms
tc -n "$NS_PUB" qdisc add dev to-cli root tbf rate "$RATE" burst 32kbit latency 50ms
sleep 1
loaded_rtt our
sleep 2
loaded_rtt ref
fi

# The per-stage account: callgrind counts our client's instructions (not its
# time, so the figures do not move with the machine's load) while a fixed
# amount goes each way; stage_account.py splits them by stage.
if [ -n "${ACCOUNT:-}" ]; then
  ACCOUNT_MB=${ACCOUNT_MB:-40}
  tc -n "$NS_CLI" qdisc del dev uplink root 2>/dev/null
  tc -n "$NS_PUB" qdisc del dev to-cli root 2>/dev/null
  rm -f "$ACCOUNT".cg.*
  OUR_WRAP="valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file=$ACCOUNT.cg.%p"
  our_start
  OUR_WRAP=""
  our_wait_connected || { echo "no connect under callgrind" >&2; cat "$WORLD_STATE/our.err" >&2; exit 1; }
  sleep 2
  account_way() { # WAY [-R]
    local way=$1
    shift
    callgrind_control -z "$OUR_PID" >/dev/null 2>&1
    callgrind_control -i on "$OUR_PID" >/dev/null 2>&1
    nsx "$NS_CLI" iperf3 -c "$TARGET_IP" -p 5201 -n "${ACCOUNT_MB}M" -J "$@" >"$WORLD_STATE/acct.json" ||
      { echo "iperf3 under callgrind failed" >&2; exit 1; }
    callgrind_control -i off "$OUR_PID" >/dev/null 2>&1
    callgrind_control -d "$way" "$OUR_PID" >/dev/null 2>&1
    R[acct.$way]=$($PY -c 'import json,sys; print(json.load(open(sys.argv[1]))["end"]["sum_received"]["bytes"])' "$WORLD_STATE/acct.json")
  }
  account_way out
  account_way back -R
  our_stop
  for f in "$ACCOUNT".cg.*.[0-9]*; do
    case $(grep -m1 '^desc: Trigger' "$f") in
      *out*) mv "$f" "$ACCOUNT.out" ;;
      *back*) mv "$f" "$ACCOUNT.back" ;;
    esac
  done
  rm -f "$ACCOUNT".cg.*
fi

ratio() { printf '%.2f' "$(echo "scale=4; $1 / $2" | bc)"; }
if [ -n "${ONLY_ACCOUNT:-}" ]; then
  echo "per-stage account (callgrind, $ACCOUNT_MB MB each way; instructions per packet of 1280 B):"
  $PY "$HERE/stage_account.py" "$ACCOUNT.out" "${R[acct.out]}" "$ACCOUNT.back" "${R[acct.back]}"
  echo "(load average $(cut -d' ' -f1-3 /proc/loadavg))"
  exit 0
fi
printf '\n%-32s %14s %14s %8s\n' "figure" "torvane" "reference" "ratio"
printf '%-32s %14s %14s %8s\n' "connect median, s" "${R[our.connect]}" "${R[ref.connect]}" "$(ratio "${R[our.connect]}" "${R[ref.connect]}")"
printf '%-32s %14s\n' "  over tls://, s" "${R[tls.connect]}"
printf '%-32s %14s\n' "  over quic://, s" "${R[quic.connect]}"
printf '%-32s %14s %14s %8s\n' "iperf3 throughput, Mbit/s" "${R[our.mbps]}" "${R[ref.mbps]}" "$(ratio "${R[our.mbps]}" "${R[ref.mbps]}")"
printf '%-32s %14s %14s %8s\n' "  back (iperf3 -R), Mbit/s" "${R[our.mbpsR]}" "${R[ref.mbpsR]}" "$(ratio "${R[our.mbpsR]}" "${R[ref.mbpsR]}")"
printf '%-32s %14s %14s %8s\n' "client CPU s per GB" "${R[our.cpugb]}" "${R[ref.cpugb]}" "$(ratio "${R[our.cpugb]}" "${R[ref.cpugb]}")"
printf '%-32s %14s %14s %8s\n' "  back, CPU s per GB" "${R[our.cpugbR]}" "${R[ref.cpugbR]}" "$(ratio "${R[our.cpugbR]}" "${R[ref.cpugbR]}")"
printf '%-32s %14s %14s %8s\n' "context switches per MB" "${R[our.sw]}" "${R[ref.sw]}" "$(ratio "${R[our.sw]}" "${R[ref.sw]}")"
printf '%-32s %14s %14s %8s\n' "  back, per MB" "${R[our.swR]}" "${R[ref.swR]}" "$(ratio "${R[our.swR]}" "${R[ref.swR]}")"
printf '%-32s %14s %14s %8s\n' "peak RSS, MB" "$(ratio "${R[our.rss]}" 1024)" "$(ratio "${R[ref.rss]}" 1024)" "$(ratio "${R[our.rss]}" "${R[ref.rss]}")"
printf '%-32s %14s %14s %8s\n' "ping idle, ms" "${R[our.idle]}" "${R[ref.idle]}" "$(ratio "${R[our.idle]}" "${R[ref.idle]}")"
printf '%-32s %14s %14s %8s\n' "ping under load ($RATE), ms" "${R[our.loaded]}" "${R[ref.loaded]}" "$(ratio "${R[our.loaded]}" "${R[ref.loaded]}")"
printf '%-32s %14s %14s\n' "crypto alone, s per GB" "${R[floor.out]}" "back ${R[floor.back]}"
printf '%-32s %14s %14s\n' "client CPU / crypto alone" "$(ratio "${R[our.cpugb]}" "${R[floor.out]}")" "back $(ratio "${R[our.cpugbR]}" "${R[floor.back]}")"
printf '%-32s %14s %14s\n' "reference CPU / crypto alone" "$(ratio "${R[ref.cpugb]}" "${R[floor.out]}")" "back $(ratio "${R[ref.cpugbR]}" "${R[floor.back]}")"
sed 's/^/  /' "$WORLD_STATE/floor.txt"
if [ -n "${ACCOUNT:-}" ]; then
  echo "per-stage account (callgrind, $ACCOUNT_MB MB each way; instructions per packet of 1280 B):"
  $PY "$HERE/stage_account.py" "$ACCOUNT.out" "${R[acct.out]}" "$ACCOUNT.back" "${R[acct.back]}" | sed 's/^/  /'
fi
echo "connect runs, s: torvane ${R[our.times]}; reference ${R[ref.times]}; tls:// ${R[tls.times]}; quic:// ${R[quic.times]}"
echo "(reference: yggdrasil + wireguard-go started together, connected at the first handshake; load average $(cut -d' ' -f1-3 /proc/loadavg))"
[ -f "$WORLD_STATE/slow.txt" ] && cat "$WORLD_STATE/slow.txt"
exit 0
