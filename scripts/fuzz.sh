#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target for a number of inputs,
# starting from its committed seed corpus (a scratch copy: the inputs a run
# finds stay out of the tree). Prints one line per target and a total line;
# exits non-zero when any target crashed.
#
#   scripts/fuzz.sh [RUNS] [TARGET...]
#
# RUNS defaults to 1000000. TARGETs (e.g. fuzz_wireguard_device) choose the
# targets and their order; default: every fuzz_* program in build/fuzz, by
# name. Crash inputs are kept in build/fuzz/crashes/, logs in build/logs/.
#
# Environment:
#   JOBS  build parallelism (default: number of cores)
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
RUNS=${1:-1000000}
shift $(($# > 0 ? 1 : 0))
if ! [[ $RUNS =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/fuzz.sh [RUNS] [TARGET...]" >&2
  exit 2
fi
JOBS=${JOBS:-$(nproc)}
BUILD=$ROOT/build/fuzz
LOGDIR=$ROOT/build/logs
CRASHES=$BUILD/crashes
mkdir -p "$LOGDIR" "$CRASHES"

if ! { cmake --preset fuzz >"$LOGDIR/configure-fuzz.log" 2>&1 &&
       cmake --build --preset fuzz -j "$JOBS" >"$LOGDIR/build-fuzz.log" 2>&1; }; then
  echo "fuzz build failed (build/logs/configure-fuzz.log, build/logs/build-fuzz.log)" >&2
  tail -n 40 "$LOGDIR/build-fuzz.log" >&2
  exit 1
fi

targets=("$@")
if ((${#targets[@]} == 0)); then
  mapfile -t targets < <(find "$BUILD" -type f -perm -u+x -name 'fuzz_*' -printf '%f\n' | sort)
fi
if ((${#targets[@]} == 0)); then
  echo "no fuzz targets in build/fuzz" >&2
  exit 1
fi

# The seed corpus of fuzz_<module>_<name>: tests/<module>/…/corpus/<name>.
seeds_of() {
  local rest=${1#fuzz_}
  local module=${rest%%_*} name=${rest#*_}
  find "$ROOT/tests/$module" -type d -path "*/corpus/$name" -print -quit 2>/dev/null
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

total_runs=0 total_secs=0 crashed=0
printf '%-32s %12s %10s  %s\n' target runs seconds crashes
for t in "${targets[@]}"; do
  bin=$(find "$BUILD" -type f -perm -u+x -name "$t" -print -quit)
  if [[ -z $bin ]]; then
    printf '%-32s %12s %10s  %s\n' "$t" - - "1 (no such target)"
    crashed=$((crashed + 1))
    continue
  fi
  corpus=$scratch/$t
  mkdir -p "$corpus"
  seeds=$(seeds_of "$t")
  [[ -n $seeds ]] && cp -r "$seeds"/. "$corpus"/
  log=$LOGDIR/fuzz-$t.log
  start=$(date +%s.%N)
  UBSAN_OPTIONS=halt_on_error=1 "$bin" -runs="$RUNS" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$CRASHES/$t-" "$corpus" >"$log" 2>&1
  rc=$?
  secs=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
  [[ -z $runs ]] && runs=$(grep -oE '^#[0-9]+' "$log" | tail -n1 | tr -d '#')
  runs=${runs:-0}
  result=0
  if ((rc != 0)); then
    file=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n1)
    result="1 ${file:-(no crash file; see build/logs/fuzz-$t.log)}"
    crashed=$((crashed + 1))
  fi
  printf '%-32s %12s %10.1f  %s\n' "$t" "$runs" "$secs" "$result"
  total_runs=$((total_runs + runs))
  total_secs=$(awk -v a="$total_secs" -v b="$secs" 'BEGIN { printf "%.1f", a + b }')
  rm -rf "$corpus"
done
printf '%-32s %12s %10.1f  %s\n' "total (${#targets[@]} targets)" "$total_runs" "$total_secs" "$crashed"
((crashed == 0))
