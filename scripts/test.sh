#!/usr/bin/env bash
# Checks the layout, builds both targets and runs every test: the Linux tests
# (unit, interop, e2e), the Windows tests under Wine, the fuzz targets for a
# bounded time, and the sanitizer builds' tests (label "sanitize"): the unit
# and interop tests under AddressSanitizer with UndefinedBehaviorSanitizer,
# the unit tests under ThreadSanitizer. Ends with a table of the stages'
# times and one line: "total: N passed, M failed".
#
# Order: the layout check, the Linux build and its unit tests; then three
# lanes at once: the Linux tests with privileges (mostly waiting on their
# worlds), the other builds one after another at the lowest CPU priority
# (they take what the tests leave idle), and the tests of those builds, each
# as soon as its build is done. Every ctest run is a test preset of
# CMakePresets.json; every build compiles through ccache once setup.sh has
# made its folder. Logs: build/logs/ (ctest-*.log, build-*.log, ccache-*.log).
#
# Environment:
#   TORVANE_SKIP   space-separated parts to leave out: format linux windows
#                  fuzz sanitize
#   TORVANE_SANITIZE        sanitizer builds to run (default "asan tsan"; asan:
#                           AddressSanitizer with UndefinedBehaviorSanitizer,
#                           tsan: ThreadSanitizer; empty: none)
#   TORVANE_SANITIZE_LABEL  which of their tests, for every build ("unit", or
#                           "sanitize": all); by default all under asan and
#                           the unit tests under tsan
#   TORVANE_CTEST  extra ctest arguments (e.g. "-R profile")
#   JOBS           build and test parallelism (default: number of cores)
#   PRIV_JOBS      how many tests with privileges run at once (default 2)
#   TORVANE_PRIV_LOCK  a file to hold locked (flock) while the Linux tests
#                  with privileges run, where several checkouts share a machine
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
JOBS=${JOBS:-$(nproc)}
PRIV_JOBS=${PRIV_JOBS:-2}
SKIP=" ${TORVANE_SKIP:-} "
LOGDIR=$ROOT/build/logs
mkdir -p "$LOGDIR"
# What the lanes report: stage lines, test counts, broken parts, built presets.
REC=$LOGDIR/run
rm -rf "$REC"
mkdir -p "$REC"
T0=$(date +%s)

log() { printf '[test %(%H:%M:%S)T] %s\n' -1 "$*"; }
want() { [[ $SKIP != *" $1 "* ]]; }
now() { echo $(($(date +%s) - T0)); }

# stage_done NAME START RESULT: one row of the closing table.
stage_done() { printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$(($(now) - $2))" "$3" >>"$REC/stages"; }
broken() { echo "$1" >>"$REC/broken"; }

# ccache's own record of the compilations of one build: "H of N cached".
ccache_summary() {
  [[ -s $1 ]] || return 0
  local hits calls
  hits=$(grep -cxE 'direct_cache_hit|preprocessed_cache_hit' "$1")
  calls=$(grep -cxE 'direct_cache_hit|preprocessed_cache_hit|cache_miss' "$1")
  echo ", ccache $hits of $calls"
}

# build PRESET [CMAKE ARGS...]: configures and builds; the stage's result
# names ccache's hits.
build() {
  local preset=$1 start
  shift
  start=$(now)
  log "build $preset"
  local stats=$LOGDIR/ccache-$preset.log
  rm -f "$stats"
  if ! { cmake --preset "$preset" "$@" >"$LOGDIR/configure-$preset.log" 2>&1 &&
         CCACHE_STATSLOG=$stats cmake --build --preset "$preset" -j "$JOBS" >"$LOGDIR/build-$preset.log" 2>&1; }; then
    log "build $preset FAILED"
    tail -n 60 "$LOGDIR/configure-$preset.log" "$LOGDIR/build-$preset.log" | grep -v '^\[[0-9]*/[0-9]*\]' | tail -n 60
    broken "build-$preset"
    stage_done "build $preset" "$start" FAILED
    return 1
  fi
  stage_done "build $preset" "$start" "ok$(ccache_summary "$stats")"
  log "build $preset done"
}

# run_ctest NAME PRESET ARGS...: runs the test preset; its counts go to the
# totals.
run_ctest() {
  local name=$1 preset=$2 start
  shift 2
  start=$(now)
  log "ctest $name"
  local out=$LOGDIR/ctest-$name.log
  # shellcheck disable=SC2086
  ctest --preset "$preset" "$@" ${TORVANE_CTEST:-} 2>&1 | tee "$out" |
    grep --line-buffered -E '^\s*[0-9]+/[0-9]+ Test|tests passed|Failed|\*\*\*|Exception' |
    grep --line-buffered -vE ' Passed +[0-9.]+ sec|^ +Start ' | sed -u "s/^/[$name] /"
  local rc=${PIPESTATUS[0]} line total nfail result
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$out" | tail -n1)
  if [[ -n $line ]]; then
    nfail=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
    echo "$((total - nfail)) $nfail" >>"$REC/counts"
    result="$((total - nfail)) passed, $nfail failed"
  elif ((rc != 0)); then
    # ctest itself failed (a test list that could not be read, a bad preset).
    tail -n 20 "$out"
    broken "ctest-$name"
    result="FAILED: ctest exited with $rc"
  else
    result="no tests ran"
  fi
  log "$name: $result"
  stage_done "test $name" "$start" "$result"
}

# The packages users install (the Windows installer, the .deb), copied from
# a build into build/artefacts.
artefacts() { # PRESET
  local f
  mkdir -p "$ROOT/build/artefacts"
  for f in "$ROOT/build/$1/packages"/*; do
    [[ -f $f ]] && cp -f "$f" "$ROOT/build/artefacts/" && log "artefact: build/artefacts/$(basename "$f")"
  done
  return 0
}

wine_env() {
  export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEPREFIX=$ROOT/build/wine-prefix
  unset DISPLAY
}

wine_prefix() {
  local start
  start=$(now)
  wine_env
  rm -rf "$WINEPREFIX"
  wine wineboot -i >/dev/null 2>&1
  # A crash must print and exit instead of waiting for a click.
  wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
  wine winecfg /v win10 >/dev/null 2>&1
  # Windows without an X display (Wine's null driver): hidden top-level
  # windows exist and get broadcasts, as the power watch needs.
  wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /t REG_SZ /d null /f >/dev/null 2>&1
  # One persistent server for all tests: otherwise each test pays seconds of start-up.
  wineserver -w
  wineserver -p
  wine cmd /c exit >/dev/null 2>&1 </dev/null
  stage_done "wine prefix" "$start" ok
}

format_check() {
  local start out
  start=$(now)
  log "format"
  if out=$(scripts/format.sh --check 2>&1); then
    stage_done format "$start" "ok ($out)"
  else
    echo "$out"
    broken format
    stage_done format "$start" "FAILED: $(head -n1 <<<"$out")"
  fi
}

# The sanitizer builds, the label of the tests each runs, and the labels
# whose programs it builds (empty: all).
declare -A sanitize_label=([asan]=sanitize [tsan]=unit)
sanitizers=()
if want sanitize; then
  for preset in ${TORVANE_SANITIZE-asan tsan}; do sanitizers+=("$preset"); done
fi
label_of() { echo "${TORVANE_SANITIZE_LABEL:-${sanitize_label[$1]:-unit}}"; }
# A sanitizer build that runs only the unit tests builds only their programs.
build_labels_of() {
  if [[ -v sanitize_label[$1] && $(label_of "$1") == unit ]]; then echo unit; fi
}

# The builds after Linux, in the order their tests run.
later=()
want windows && later+=(windows)
want fuzz && later+=(fuzz)
later+=("${sanitizers[@]}")

test_later() { # PRESET
  case $1 in
    windows)
      wine_prefix
      run_ctest windows windows -j "$JOBS"
      wineserver -k 2>/dev/null || true
      ;;
    fuzz) run_ctest fuzz fuzz -j "$JOBS" ;;
    *) run_ctest "$1" "$1" -j "$JOBS" -L "$(label_of "$1")" ;;
  esac
}

# Builder lane: every later build in turn at the lowest CPU priority; a
# build's end is marked by REC/built-PRESET (ok or failed).
builder_lane() {
  renice -n 19 -p "$BASHPID" >/dev/null
  local p
  for p in "${later[@]}"; do
    if build "$p" -DTORVANE_TEST_LABELS="$(build_labels_of "$p")"; then
      artefacts "$p"
      echo ok >"$REC/built-$p"
    else
      echo failed >"$REC/built-$p"
    fi
  done
}

# Tester lane: the tests of each later build once it is built.
tester_lane() {
  local p
  for p in "${later[@]}"; do
    while [[ ! -e $REC/built-$p ]]; do
      kill -0 "$builder" 2>/dev/null || [[ -e $REC/built-$p ]] || return 0
      sleep 1
    done
    [[ $(cat "$REC/built-$p") == ok ]] && test_later "$p"
  done
}

if want format; then
  format_check
fi
if want linux && build linux -DTORVANE_TEST_LABELS=; then
  artefacts linux
  run_ctest linux linux -j "$JOBS"
  linux_ok=1
fi
builder_lane &
builder=$!
tester_lane &
tester=$!
if [[ -n ${linux_ok:-} ]]; then
  # Every world has names of its own: the tests with privileges run side by
  # side where they may (those that must be alone are RUN_SERIAL).
  if [[ -n ${TORVANE_PRIV_LOCK:-} ]]; then
    exec {priv_lock}>"$TORVANE_PRIV_LOCK"
    flock "$priv_lock"
  fi
  run_ctest linux-system linux-system -j "$PRIV_JOBS"
  [[ -n ${priv_lock:-} ]] && exec {priv_lock}>&-
fi
wait "$builder" "$tester"

# The closing table, in the order the stages began.
total=$(now)
printf '\n%-26s %7s %8s  %s\n' stage start seconds result
sort -t $'\t' -k2,2n "$REC/stages" | while IFS=$'\t' read -r name start secs result; do
  printf '%-26s %7s %8s  %s\n' "$name" "$start" "$secs" "$result"
done
passed=0 failed=0
if [[ -f $REC/counts ]]; then
  while read -r p f; do
    passed=$((passed + p))
    failed=$((failed + f))
  done <"$REC/counts"
fi
printf '%-26s %7s %8s  %s\n' total 0 "$total" "on $(nproc) cores, load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
if [[ -s $REC/broken ]]; then
  log "broken: $(tr '\n' ' ' <"$REC/broken")"
  failed=$((failed + $(wc -l <"$REC/broken")))
fi
echo "total: $passed passed, $failed failed"
((failed == 0))
