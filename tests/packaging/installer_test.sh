#!/usr/bin/env bash
# The Windows installer under Wine, in a fresh prefix and on an X display of
# its own: silent installs (to a folder given with /D=, then again without
# it, which must replace that copy where it is), the files, the Start menu
# entry and the "Apps & features" values; the installed programs start from
# there; silent uninstalls keep the user's profiles unless /REMOVEPROFILES
# is given, and leave nothing else behind.
#
#   installer_test.sh INSTALLER START_CHECK PROFILE_JSON WINTUN FAKE_WINTUN
#
# WINTUN is the wintun.dll the installer must carry, or "none" when the build
# had no Wintun archive; FAKE_WINTUN is the tests' stand-in, which it must
# never carry.
set -uo pipefail

installer=$(readlink -f "$1") start_check=$(readlink -f "$2") profile_json=$(readlink -f "$3")
wintun=$4 fake_wintun=$5

tmp=$(mktemp -d /tmp/torvane-installer.XXXXXX)
xvfb=""
cleanup() {
  WINEPREFIX=$tmp/prefix wineserver -k 2>/dev/null
  [[ -n $xvfb ]] && kill "$xvfb" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

fails=0
fail() {
  echo "FAIL: $*" >&2
  fails=$((fails + 1))
}
check() { # DESCRIPTION CMD...
  local what=$1
  shift
  "$@" || fail "$what"
}

# Only the program's start needs a display; everything else runs without
# one, so that no desktop process of Wine's lingers between the steps.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$tmp/display" 2>/dev/null &
xvfb=$!
for _ in $(seq 100); do [[ -s $tmp/display ]] && break; sleep 0.1; done
[[ -s $tmp/display ]] || { echo "Xvfb did not start" >&2; exit 1; }
display=:$(head -n1 "$tmp/display")
unset DISPLAY
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEPREFIX=$tmp/prefix
wine wineboot -i >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
wine winecfg /v win10 >/dev/null 2>&1

c=$WINEPREFIX/drive_c
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Torvane'
link=$c/ProgramData/Microsoft/Windows/Start\ Menu/Programs/Torvane.lnk
user=${USER:-$(id -un)}
store=$c/users/$user/AppData/Local/Torvane
[[ -d $c/users/$user ]] || store=$(echo "$c"/users/*/AppData/Local | head -n1)/Torvane

run() { wine "$@" </dev/null; }

# The uninstaller hands over to a copy of itself in the temporary folder
# (~nsuN.tmp\Un.exe) and returns at once: its work is done when that copy
# of this prefix has ended.
uninstaller_copies() {
  local p
  for p in $(pgrep -f '~nsu[^ ]*\.tmp.Un\.exe'); do
    tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" && echo "$p"
  done
}
uninstall() {
  run "$@" || return
  local end=$((SECONDS + 120))
  while [[ -n $(uninstaller_copies) ]]; do
    ((SECONDS < end)) || { echo "the uninstaller's copy still runs after 120 s" >&2; return 1; }
    sleep 0.2
  done
}

# Starts an installed program on the display and closes it again. Wine's
# server, and with it the desktop, starts anew for it: a desktop made
# without a display stays without one.
starts() { # WINDOWS_PATH
  wineserver -k
  DISPLAY=$display run "$start_check" "$1" Torvane.Main
  local rc=$?
  wineserver -k
  return $rc
}

# One value of the uninstall entry, as `reg query` prints it.
value() { wine reg query "$key" /v "$1" 2>/dev/null | tr -d '\r' | awk -v n="$1" '$1 == n { $1 = ""; $2 = ""; sub(/^  /, ""); print }'; }

expect_value() { # NAME EXPECTED
  local got
  got=$(value "$1")
  [[ $got == "$2" ]] || fail "uninstall entry $1: '$got', want '$2'"
}

# Everything an installation into the Windows folder DIR leaves, checked.
expect_installed() { # UNIX_DIR WINDOWS_DIR
  local dir=$1 win=$2 f
  for f in Torvane.exe torvane-cli.exe Uninstall.exe; do
    check "$f installed" test -s "$dir/$f"
  done
  if [[ $wintun == none ]]; then
    check "wintun.dll shipped by a build without the Wintun archive" test ! -e "$dir/wintun.dll"
  else
    check "wintun.dll is not the one from the archive" cmp -s "$wintun" "$dir/wintun.dll"
    check "the Wintun licence beside it" test -s "$dir/wintun-LICENSE.txt"
  fi
  if [[ -e $dir/wintun.dll ]] && cmp -s "$fake_wintun" "$dir/wintun.dll"; then
    fail "the installer carries the tests' stand-in wintun.dll"
  fi
  check "Start menu entry for all users" test -s "$link"
  expect_value DisplayName Torvane
  expect_value DisplayVersion 0.1.0
  expect_value Publisher Torvane
  expect_value InstallLocation "$win"
  expect_value DisplayIcon "$win\\Torvane.exe,0"
  expect_value UninstallString "\"$win\\Uninstall.exe\""
  expect_value QuietUninstallString "\"$win\\Uninstall.exe\" /S"
  expect_value NoModify 0x1
  expect_value NoRepair 0x1
  local size
  size=$(value EstimatedSize)
  [[ $size =~ ^0x[0-9a-f]+$ ]] && ((size > 1000)) || fail "EstimatedSize '$size' (KB) for programs of megabytes"
}

expect_removed() { # UNIX_DIR
  check "the program folder is gone" test ! -e "$1"
  check "the Start menu entry is gone" test ! -e "$link"
  check "the uninstall entry is gone" sh -c "! wine reg query '$key' >/dev/null 2>&1"
}

# A store with one profile, written by the installed command line program.
make_store() { # WINDOWS_DIR
  local sealed
  sealed=$(wine "$1\\torvane-cli.exe" link seal "Z:${profile_json//\//\\}" </dev/null | tr -d '\r')
  printf '%s\n' "$sealed" | wine "$1\\torvane-cli.exe" import - >/dev/null
  test -s "$store/profiles.dat"
}

installer_win="Z:${installer//\//\\}"

# 1. Into a folder of our choosing, with /D=.
other=$c/Apps/Torvane other_win='C:\Apps\Torvane'
check "silent install with /D= failed" run "$installer_win" /S "/D=$other_win"
expect_installed "$other" "$other_win"
check "Torvane.exe does not start from $other_win" starts "$other_win\\Torvane.exe"
out=$(wine "$other_win\\torvane-cli.exe" help 2>&1 </dev/null | tr -d '\r')
[[ $out == *import* && $out == *connect* ]] || fail "torvane-cli.exe help from the installation: $out"

# 2. Again without /D=: the installed copy is replaced where it is.
check "silent reinstall failed" run "$installer_win" /S
check "the reinstall went to Program Files instead of the installed folder" test ! -e "$c/Program Files/Torvane"
expect_installed "$other" "$other_win"

# 3. Silent uninstall keeps the user's profiles.
check "no store made by the installed torvane-cli.exe" make_store "$other_win"
check "silent uninstall failed" uninstall "$other_win\\Uninstall.exe" /S
expect_removed "$other"
check "the profiles went with a silent uninstall" test -s "$store/profiles.dat"

# 4. Into Program Files; removed with the profiles when asked.
pf=$c/Program\ Files/Torvane pf_win='C:\Program Files\Torvane'
check "silent install failed" run "$installer_win" /S
expect_installed "$pf" "$pf_win"
check "the kept profiles were touched by the installation" test -s "$store/profiles.dat"
check "silent uninstall with /REMOVEPROFILES failed" uninstall "$pf_win\\Uninstall.exe" /S /REMOVEPROFILES
expect_removed "$pf"
check "the profiles stayed despite /REMOVEPROFILES" test ! -e "$store"

if ((fails)); then
  echo "$fails check(s) failed" >&2
  exit 1
fi
echo "installer: all checks passed"
