#!/usr/bin/env bash
# Figures of the Windows program (not a pass/fail test): the size of Quillvane.exe and of the stand-in
# core, and the time from starting Quillvane.exe under Wine to its first page being served, over a
# few starts. "cold" starts Wine itself too (its server and services, as the first program after
# logging in); "warm" finds Wine running already, as on Windows, so it is the program's own time.
# Build first with scripts/build-windows.
#
#   bench/windows/start_under_wine.sh [build-windows] [runs]
set -euo pipefail
cd "$(dirname "$0")/../.."
build="$(cd "${1:-build-windows}" && pwd)"
runs="${2:-5}"
bin="$build/bin"
prefix="$build/wine-bench"
echo "Quillvane.exe: $(stat -c %s "$bin/Quillvane.exe") bytes"
echo "内核/mihomo.exe: $(stat -c %s "$bin/内核/mihomo.exe") bytes"

# One start in a network namespace of its own (the core takes the fixed ports); prints its ms.
start_once() {  # cold|warm
  local warm=""
  # A program left waiting keeps Wine up; a second, short one waits until it is.
  [ "$1" = warm ] && warm="WINEPREFIX='$prefix' tests/win32/wine_run.sh '$bin/qv_child.exe' sleep 120000 & \
    WINEPREFIX='$prefix' tests/win32/wine_run.sh '$bin/qv_child.exe' exit 0 >/dev/null 2>&1;"
  tests/common/in_netns.sh bash -c "$warm tests/win32/program_test.sh '$bin' '$prefix'" |
    grep -o 'first page served [0-9]* ms' | grep -o '[0-9]*' || true
}

# The first start also makes the prefix: not counted.
start_once cold >/dev/null
for kind in cold warm; do
  times=()
  for ((i = 0; i < runs; i++)); do
    ms="$(start_once "$kind")"
    [ -n "$ms" ] && times+=("$ms") || echo "$kind run $i failed"
  done
  [ "${#times[@]}" -gt 0 ] || continue
  sorted=($(printf '%s\n' "${times[@]}" | sort -n))
  echo "start to first page under Wine, $kind, ms: ${times[*]} (median ${sorted[$((${#sorted[@]} / 2))]})"
done
