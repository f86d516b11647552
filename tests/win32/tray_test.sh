#!/usr/bin/env bash
# Quillvane.exe under Wine on a virtual display: the Windows host puts its icon in the notification
# area (Wine's system tray) and a right click on it reaches the program, which places the tray panel
# at the pointer. Runs in a private network namespace, like the program test.
set -euo pipefail
. "$(dirname "$0")/program_env.sh"

Xvfb -displayfd 3 -screen 0 1280x800x24 3>"$root/display" >/dev/null 2>&1 &
xpid=$!
for _ in $(seq 50); do [ -s "$root/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$root/display")"
# Wine's stand-in browser would hand the page to this machine's own browser: it stays off.
WINEDLLOVERRIDES="winebrowser.exe=d" "$here/wine_run.sh" "$root/install/Quillvane.exe" >"$root/out" 2>&1 &

for _ in $(seq 300); do log | grep -q '\[core\] 启动' && break; sleep 0.1; done
log | grep -q '\[boot\] 应用启动' || fail "no start"
log | grep -q '桌面窗口无法启动' && fail "the Windows host did not start"

tray=""
for _ in $(seq 100); do
  tray="$(xdotool search --name 'Wine System Tray' 2>/dev/null | head -n1 || true)"
  [ -n "$tray" ] && break
  sleep 0.1
done
[ -n "$tray" ] || fail "no system tray"
eval "$(xdotool getwindowgeometry --shell "$tray")"
xdotool mousemove --sync $((X + 8)) $((Y + 8)) click 3
for _ in $(seq 100); do log | grep -q '\[panel\] 鼠标=' && break; sleep 0.1; done
log | grep -q "\[panel\] 鼠标=($((X + 8)),$((Y + 8)))" || fail "the right click on the icon did not reach the program"
echo "ok: the icon is in the tray and a right click on it placed the panel at the pointer"
