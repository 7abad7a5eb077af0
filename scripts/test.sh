#!/usr/bin/env bash
# Builds both targets and runs every test: the Linux tests (unit, interop,
# e2e), the Windows tests under Wine, the fuzz targets for a bounded time, and
# the sanitizer builds' tests (label "sanitize"): the unit and interop tests
# under AddressSanitizer with UndefinedBehaviorSanitizer, the unit tests under
# ThreadSanitizer. Ends with one line: "total: N passed, M failed".
#
# Environment:
#   TORVANE_SKIP   space-separated parts to leave out: linux windows fuzz sanitize
#   TORVANE_SANITIZE        sanitizer builds to run (default "asan tsan"; asan:
#                           AddressSanitizer with UndefinedBehaviorSanitizer,
#                           tsan: ThreadSanitizer; empty: none)
#   TORVANE_SANITIZE_LABEL  which of their tests, for every build ("unit", or
#                           "sanitize": all); by default all under asan and
#                           the unit tests under tsan
#   TORVANE_CTEST  extra ctest arguments (e.g. "-R profile")
#   JOBS           build parallelism (default: number of cores)
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
JOBS=${JOBS:-$(nproc)}
SKIP=" ${TORVANE_SKIP:-} "
LOGDIR=$ROOT/build/logs
mkdir -p "$LOGDIR"
passed=0 failed=0 broken=()

log() { printf '[test %(%H:%M:%S)T] %s\n' -1 "$*"; }
want() { [[ $SKIP != *" $1 "* ]]; }

build() { # build PRESET
  log "build $1"
  if ! { cmake --preset "$1" >"$LOGDIR/configure-$1.log" 2>&1 &&
         cmake --build --preset "$1" -j "$JOBS" >"$LOGDIR/build-$1.log" 2>&1; }; then
    log "build $1 FAILED"
    tail -n 60 "$LOGDIR/configure-$1.log" "$LOGDIR/build-$1.log" | grep -v '^\[[0-9]*/[0-9]*\]' | tail -n 60
    broken+=("build-$1")
    return 1
  fi
}

# run_ctest NAME DIR ARGS...: runs ctest and adds its counts to the totals.
run_ctest() {
  local name=$1 dir=$2; shift 2
  log "ctest $name"
  local out=$LOGDIR/ctest-$name.log
  # shellcheck disable=SC2086
  ctest --test-dir "$dir" --output-on-failure --no-tests=ignore "$@" ${TORVANE_CTEST:-} 2>&1 | tee "$out" |
    grep -E '^\s*[0-9]+/[0-9]+ Test|tests passed|Failed|\*\*\*|Exception' | grep -vE ' Passed +[0-9.]+ sec' || true
  local line total nfail
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$out" | tail -n1)
  if [[ -n $line ]]; then
    nfail=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
    passed=$((passed + total - nfail))
    failed=$((failed + nfail))
    log "$name: $((total - nfail)) passed, $nfail failed"
  else
    log "$name: no tests ran"
  fi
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
  wine_env
  rm -rf "$WINEPREFIX"
  wine wineboot -i >/dev/null 2>&1
  # A crash must print and exit instead of waiting for a click.
  wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
  wine winecfg /v win10 >/dev/null 2>&1
  # One persistent server for all tests: otherwise each test pays seconds of start-up.
  wineserver -w
  wineserver -p
  wine cmd /c exit >/dev/null 2>&1 </dev/null
}

t0=$SECONDS
if want linux && build linux; then
  artefacts linux
  run_ctest linux build/linux -j "$JOBS" -L unit
  run_ctest linux-system build/linux -LE unit
fi
if want windows && build windows; then
  artefacts windows
  log "wine prefix"
  wine_prefix
  run_ctest windows build/windows -j "$JOBS"
  wineserver -k 2>/dev/null || true
fi
if want fuzz && build fuzz; then
  run_ctest fuzz build/fuzz -j "$JOBS"
fi
if want sanitize; then
  # One run per build; tests with privileges run one at a time (RUN_SERIAL).
  # The interop tests under ThreadSanitizer are left out by default: they
  # have not had three clean passes in a row yet.
  declare -A sanitize_label=([asan]=sanitize [tsan]=unit)
  for preset in ${TORVANE_SANITIZE-asan tsan}; do
    label=${TORVANE_SANITIZE_LABEL:-${sanitize_label[$preset]:-unit}}
    build "$preset" && run_ctest "$preset" "build/$preset" -j "$JOBS" -L sanitize -L "$label"
  done
fi

log "done in $((SECONDS - t0)) s"
if ((${#broken[@]})); then
  log "broken: ${broken[*]}"
  failed=$((failed + ${#broken[@]}))
fi
echo "total: $passed passed, $failed failed"
((failed == 0))
