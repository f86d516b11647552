#!/usr/bin/env bash
# Quillvane.exe under Wine on a virtual display: the Windows host puts its icon in the notification
# area (Wine's system tray) and a right click on it reaches the program, which places the tray panel
# at the pointer. The pages go to Edge (a stand-in that notes its arguments): a left click opens the
# main page again once its window is gone, never twice while it is there. Runs in a private network
# namespace, like the program test.
set -euo pipefail
. "$(dirname "$0")/program_env.sh"

Xvfb -displayfd 3 -screen 0 1280x800x24 3>"$root/display" >/dev/null 2>&1 &
xpid=$!
for _ in $(seq 50); do [ -s "$root/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$root/display")"
# Edge where its per-user installer puts it, in the user's folder of this test's prefix (Wine sets
# %LOCALAPPDATA% itself); the prefix is made first.
"$here/wine_run.sh" cmd.exe /c exit >/dev/null 2>&1
edge_dir="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local/Microsoft/Edge/Application"
rm -rf "$edge_dir"
mkdir -p "$edge_dir"
cp "$bin/qv_fake_edge.exe" "$edge_dir/msedge.exe"
launches="$edge_dir/launches.txt"
# The --app= addresses Edge was given for a page (its path and query before the ticket), one a line.
apps() { grep -a "^--app=http://127\.0\.0\.1:[0-9]*/${1}qv_ticket=[0-9a-f]*$" "$launches" 2>/dev/null | sed 's/^--app=//' || true; }
count() { apps "$1" | grep -c . || true; }
# Wine's stand-in browser would hand the page to this machine's own browser: it stays off.
WINEDLLOVERRIDES="winebrowser.exe=d" "$here/wine_run.sh" "$root/install/Quillvane.exe" >"$root/out" 2>&1 &

for _ in $(seq 300); do log | grep -q '\[core\] 启动' && break; sleep 0.1; done
log | grep -q '\[boot\] 应用启动' || fail "no start"
log | grep -q '桌面窗口无法启动' && fail "the Windows host did not start"

# The tray window is made with the first icon; it is clicked once it is mapped and has stopped moving
# (a click on a window not mapped yet falls to the root window).
tray=""
geometry=""
for _ in $(seq 300); do
  tray="$(xdotool search --onlyvisible --name 'Wine System Tray' 2>/dev/null | head -n1 || true)"
  if [ -n "$tray" ]; then
    now="$(xdotool getwindowgeometry --shell "$tray" 2>/dev/null || true)"
    [ -n "$now" ] && [ "$now" = "$geometry" ] && break
    geometry="$now"
  fi
  sleep 0.2
done
[ -n "$tray" ] && [ -n "$geometry" ] || fail "no system tray"
eval "$geometry"
# A busy machine may lose a click to Wine's own start-up; another right click only shows the panel
# where it is, and its page is not handed to Edge twice.
for _ in $(seq 6); do
  xdotool mousemove --sync $((X + 8)) $((Y + 8)) click 3
  for _ in $(seq 50); do log | grep -q '\[panel\] 鼠标=' && break 2; sleep 0.1; done
done
log | grep -q "\[panel\] 鼠标=($((X + 8)),$((Y + 8)))" || fail "the right click on the icon did not reach the program"

for _ in $(seq 100); do [ "$(count 'index\.html?panel=1&')" -ge 1 ] && break; sleep 0.1; done
[ "$(count 'index\.html?panel=1&')" -eq 1 ] || fail "the panel's page did not go to Edge once: $(cat "$launches")"
grep -aq '^--user-data-dir=.*edge-profile$' "$launches" || fail "Edge got no profile of the program's own"

# The main page, shown at the start: this test is its browser from here on.
for _ in $(seq 100); do [ "$(count 'index\.html?')" -ge 1 ] && break; sleep 0.1; done
[ "$(count 'index\.html?')" -eq 1 ] || fail "the main page did not go to Edge once: $(cat "$launches")"
url="$(apps 'index\.html?' | head -n1)"
origin="$(grep -o '^http://127\.0\.0\.1:[0-9]*' <<<"$url")"
jar="$root/cookies"
curl -s -o /dev/null -c "$jar" "$url"
key="$(curl -s -b "$jar" "$origin/index.html" | grep -o '"key":"[0-9a-f]*"' | head -n1 | cut -d'"' -f4)"
[ -n "$key" ] || fail "the main page carries no invoke key"
page() {  # what the bridge reports when the page loads ("Finished") and when it goes ("closed")
  curl -s -b "$jar" -H "Content-Type: application/json" -H "X-Qv-Key: $key" -H "Origin: $origin" \
    --data "{\"window\":\"main\",\"event\":\"$1\",\"url\":\"$origin/index.html\"}" "$origin/__qv/page" >/dev/null
}
left_click() {  # the pointer is on the icon already
  xdotool click 1
  sleep 1
}

page Finished
left_click
left_click
[ "$(count 'index\.html?')" -eq 1 ] || fail "a left click opened the main page again while it was open"

page closed
left_click
for _ in $(seq 50); do [ "$(count 'index\.html?')" -ge 2 ] && break; sleep 0.1; done
[ "$(count 'index\.html?')" -eq 2 ] || fail "a left click did not open the main page again after its window was closed"
[ "$(apps 'index\.html?' | sort -u | grep -c .)" -eq 2 ] || fail "the page went to Edge again with the same ticket"
echo "ok: the icon is in the tray, a right click placed the panel at the pointer, and the pages went to Edge as their windows came and went"
