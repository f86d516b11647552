#!/usr/bin/env bash
# Figures of the Windows program (not a pass/fail test): the size of Quillvane.exe and of the stand-in
# core, and the time from starting Quillvane.exe under Wine to its first page being served, over a
# few starts with the prefix warm. Build first with scripts/build-windows.
#
#   bench/windows/start_under_wine.sh [build-windows] [runs]
set -euo pipefail
cd "$(dirname "$0")/../.."
build="$(cd "${1:-build-windows}" && pwd)"
runs="${2:-5}"
bin="$build/bin"
echo "Quillvane.exe: $(stat -c %s "$bin/Quillvane.exe") bytes"
echo "内核/mihomo.exe: $(stat -c %s "$bin/内核/mihomo.exe") bytes"
times=()
for ((i = 0; i < runs + 1; i++)); do
  line="$(tests/common/in_netns.sh tests/win32/program_test.sh "$bin" "$build/wine-bench" | grep 'first page served' || true)"
  [ -n "$line" ] || { echo "run $i failed"; continue; }
  ms="$(grep -o '[0-9]* ms' <<<"$line" | cut -d' ' -f1)"
  # The first start also makes the prefix: not counted.
  [ "$i" -gt 0 ] && times+=("$ms")
done
sorted=($(printf '%s\n' "${times[@]}" | sort -n))
echo "start to first page under Wine, ms: ${times[*]} (median ${sorted[$((runs / 2))]})"
