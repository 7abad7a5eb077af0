#!/usr/bin/env bash
# Shows Torvane working, on this machine alone: builds a small world of
# network namespaces (a public Yggdrasil node, a VPN server with Yggdrasil
# and WireGuard, a web site that only the server can reach), then runs the
# real torvane program in it the way a user would: import the server's link,
# connect, fetch the site's page through the tunnel (with its round-trip
# time and throughput), disconnect. Everything lives in the namespaces and a
# temporary folder, and goes with them; nothing is installed.
#
# Run as root after scripts/setup.sh. TORVANE names the program (default:
# build/linux/src/cli/torvane, built first when missing).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
step=0
say() { printf '[demo] %s\n' "$*"; }
stage() {
  step=$((step + 1))
  say "$step/6 $*"
}
die() {
  say "FAILED: $*"
  exit 1
}

[[ $(id -u) == 0 ]] || die "run as root: the demo makes network namespaces"
for tool in yggdrasil yggdrasilctl wireguard-go wg dnsmasq curl ping nft iptables /usr/bin/python3; do
  command -v "$tool" >/dev/null || die "$tool is missing: run scripts/setup.sh first"
done

TORVANE=${TORVANE:-$ROOT/build/linux/src/cli/torvane}
if [[ ! -x $TORVANE ]]; then
  say "building the torvane program (once)"
  (cd "$ROOT" && cmake --preset linux >/dev/null && cmake --build --preset linux --target torvane >/dev/null) ||
    die "the build failed"
fi
TORVANE=$(readlink -f "$TORVANE")

# The world of the end-to-end tests; it removes itself on every way out.
WORLD_NO_STORE=1
WORLD_PREFIX=tvdemo$$
. "$ROOT/tests/e2e/world.sh"
unreachable() { ! nsx "$NS_CLI" curl -s --max-time 3 "$TARGET_URL" >/dev/null; }

stage "building the world: public Yggdrasil node, VPN server, web site (namespaces ${WORLD_PREFIX}*)"
world_up || die "the world did not come up"
# A file of 16 MiB on the site, for the throughput.
head -c 16777216 /dev/urandom >"$WORLD_STATE/www/blob"
unreachable || die "the site is reachable without the tunnel"
say "    the client cannot reach $TARGET_URL on its own"

stage "importing the server's share link (torvane link seal, torvane import)"
"$TORVANE" link seal "$WORLD_STATE/profile.json" >"$WORLD_STATE/link"
rm -f "$WORLD_STATE/profile.json"
say "    a link of $(wc -c <"$WORLD_STATE/link") characters (not shown: it carries the keys)"
"$TORVANE" import - <"$WORLD_STATE/link" | sed 's/^/    /'

stage "connecting (torvane connect)"
out=$WORLD_STATE/connect.out
# Started directly, not through a function, so that the PID is the
# program's own and Ctrl+C (SIGINT) reaches it.
ip netns exec "$NS_CLI" /bin/sh -c "$CLI_MOUNTS"' && exec "$@"' "$WORLD_STATE/varlib" \
  env TORVANE_HOME="$TORVANE_HOME" "$TORVANE" connect >"$out" 2>"$WORLD_STATE/connect.err" </dev/null &
client=$!
shown=0
end=$((SECONDS + 100))
until grep -qx 'Подключено' "$out"; do
  kill -0 "$client" 2>/dev/null || die "torvane connect ended: $(head -c 400 "$WORLD_STATE/connect.err")"
  ((SECONDS <= end)) || die "not connected after 100 s"
  n=$(grep -c . "$out" || true)
  if ((n > shown)); then
    grep . "$out" | sed -n "$((shown + 1)),${n}p" | sed 's/^/    torvane: /'
    shown=$n
  fi
  sleep 0.1
done
grep . "$out" | sed -n "$((shown + 1)),/^Подключено\$/p" | sed 's/^/    torvane: /'

stage "fetching the site through the tunnel"
page=$(nsx "$NS_CLI" curl -s --max-time 10 "$TARGET_URL") || die "the page did not come"
[[ $page == "$WORLD_TOKEN" ]] || die "the page came back wrong"
say "    $TARGET_URL: the site's page ($WORLD_TOKEN)"
rtt=$(nsx "$NS_CLI" ping -n -q -c 5 -i 0.2 -W 2 "$TARGET_IP" | awk -F/ '/^rtt/ { print $5 }')
[[ -n $rtt ]] || die "no answer to ping through the tunnel"
say "    round trip to $TARGET_IP: $rtt ms (5 pings)"
speed=$(nsx "$NS_CLI" curl -s --max-time 60 -o /dev/null -w '%{speed_download} %{size_download}' "${TARGET_URL}blob") ||
  die "the 16 MiB download failed"
read -r bps bytes <<<"$speed"
((bytes == 16777216)) || die "the download stopped after $bytes bytes"
say "    throughput: $(awk -v b="$bps" 'BEGIN { printf "%.1f", b * 8 / 1e6 }') Mbit/s (16 MiB over HTTP)"

stage "disconnecting (Ctrl+C)"
kill -INT "$client"
rc=0
wait "$client" || rc=$?
((rc == 0)) || die "torvane connect exited with $rc"
unreachable || die "the site is still reachable after the disconnect"
say "    torvane connect ended with 0; the client cannot reach the site again"

stage "tearing the world down"
world_down
say "OK: imported, connected, fetched the page through the tunnel, disconnected"
