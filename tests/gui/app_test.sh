#!/usr/bin/env bash
# Runs the Torvane.exe test driver under Wine on a virtual X display of its
# own, at one DPI, then reads the export window's QR code with zbarimg.
#
#   app_test.sh DRIVER TORVANE CLI DPI SHOTS PREFIX SCRIPTED [gtest arguments...]
#
# SCRIPTED is the same program built with a scripted server installer.
#
# As root the whole run happens in a network namespace made here (only a
# loopback; its name server, a socket that never answers, makes a connection
# wait in its first network step until it is cancelled), so nothing the
# program tries reaches any other network. Without root the connection
# tests that need that are skipped.
set -euo pipefail

driver=$1 torvane=$2 cli=$3 dpi=$4 shots=$5 prefix=$6 scripted=$7
shift 7

if [[ $(id -u) == 0 && -z ${TORVANE_GUI_IN_NS:-} ]] && command -v unshare >/dev/null; then
  exec env TORVANE_GUI_IN_NS=1 unshare --net --mount --fork -- "$0" "$driver" "$torvane" "$cli" "$dpi" "$shots" "$prefix" "$scripted" "$@"
fi

pids=()
tmp=$(mktemp -d)
cleanup() {
  WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

isolated=0
if [[ -n ${TORVANE_GUI_IN_NS:-} ]]; then
  ip link set lo up
  printf 'nameserver 127.0.0.1\noptions timeout:30 attempts:1\n' >"$tmp/resolv.conf"
  mount --bind "$tmp/resolv.conf" /etc/resolv.conf
  python3 -c '
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53))
while True:
    s.recv(4096)' &
  pids+=($!)
  isolated=1
fi

# A display of our own: Xvfb picks a free number and tells it.
Xvfb -displayfd 3 -screen 0 1920x1500x24 -nolisten tcp 3>"$tmp/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [[ -s $tmp/display ]] && break; sleep 0.1; done
[[ -s $tmp/display ]] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=:$(head -n1 "$tmp/display")

export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEPREFIX=$prefix
wineserver -k 2>/dev/null || true
if [[ ! -f $prefix/.torvane-ready ]]; then
  rm -rf "$prefix"
  mkdir -p "$(dirname "$prefix")"
  wine wineboot -i >/dev/null 2>&1
  wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
  wine winecfg /v win10 >/dev/null 2>&1
  # Segoe UI and Consolas are not free: Wine draws with DejaVu instead.
  wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v 'Segoe UI' /t REG_SZ /d 'DejaVu Sans' /f >/dev/null 2>&1
  wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v 'Consolas' /t REG_SZ /d 'DejaVu Sans Mono' /f >/dev/null 2>&1
  touch "$prefix/.torvane-ready"
fi
wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1
wine reg add 'HKCC\Software\Fonts' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1
# The DPI is read when the server starts.
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true

mkdir -p "$shots"
rc=0
TORVANE_GUI_EXE=$torvane TORVANE_GUI_SCRIPTED=$scripted TORVANE_GUI_CLI=$cli TORVANE_GUI_DPI=$dpi TORVANE_GUI_SHOTS=$shots \
  TORVANE_GUI_ISOLATED=$isolated wine "$driver" "$@" || rc=$?

# The export window's QR code, read back from its picture: exactly the link.
for txt in "$shots"/export-qr-"$dpi".txt; do
  [[ -f $txt ]] || continue
  png=${txt%.txt}.png
  got=$(zbarimg --raw -q -Sbinary "$png" 2>/dev/null)
  if [[ $got != "$(cat "$txt")" ]]; then
    echo "FAIL: zbarimg does not read the exported link back from $png" >&2
    rc=1
  fi
  rm -f "$txt"
done
exit $rc
