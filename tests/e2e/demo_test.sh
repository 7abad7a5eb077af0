#!/bin/bash
# scripts/demo.sh as a test: it must end with 0 and with its success line.
# usage: demo_test.sh TORVANE   (exit 77, skipped, when not root)
set -u
[ "$(id -u)" = 0 ] || { echo "skipped: needs root"; exit 77; }
HERE=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp)
trap 'rm -f "$out"' EXIT
TORVANE=$1 "$HERE/../../scripts/demo.sh" 2>&1 | tee "$out"
rc=${PIPESTATUS[0]}
[ "$rc" = 0 ] || { echo "demo.sh exited with $rc"; exit 1; }
tail -n1 "$out" | grep -q '^\[demo\] OK: ' || { echo "no success line at the end"; exit 1; }
