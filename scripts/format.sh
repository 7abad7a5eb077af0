#!/usr/bin/env bash
# Lays out the tracked C and C++ files with .clang-format (clang-format 14,
# Debian 12's), or, with --check, changes nothing and names the files whose
# layout differs (exit 1 when any does).
#
#   scripts/format.sh [--check] [FILE...]
#
# FILEs default to every tracked *.c, *.cpp and *.h file.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
CLANG_FORMAT=${CLANG_FORMAT:-clang-format-14}
check=0
if [[ ${1:-} == --check ]]; then
  check=1
  shift
fi
command -v "$CLANG_FORMAT" >/dev/null || { echo "$CLANG_FORMAT is not installed (scripts/setup.sh installs it)" >&2; exit 2; }

files=("$@")
if ((${#files[@]} == 0)); then
  git rev-parse --is-inside-work-tree >/dev/null 2>&1 || { echo "not a git checkout: name the files" >&2; exit 2; }
  mapfile -d '' files < <(git ls-files -z -- '*.c' '*.cpp' '*.h')
fi

if ((!check)); then
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 "$CLANG_FORMAT" -i
  exit 0
fi

# --dry-run -Werror prints "FILE:LINE:COL: error: ..." for every place that
# differs; one name per file is enough.
out=$(printf '%s\0' "${files[@]}" | xargs -0 -n 50 "$CLANG_FORMAT" --dry-run -Werror 2>&1) && rc=0 || rc=$?
drift=$(grep -oE '^[^:]+:[0-9]+:[0-9]+: error' <<<"$out" | sed -E 's/:[0-9]+:[0-9]+: error$//' | sort -u || true)
if [[ -n $drift ]]; then
  echo "$(wc -l <<<"$drift") of ${#files[@]} files differ from .clang-format (scripts/format.sh lays them out):"
  sed 's/^/  /' <<<"$drift"
  exit 1
fi
if ((rc != 0)); then
  echo "$out" >&2
  exit 1
fi
echo "${#files[@]} files match .clang-format"
