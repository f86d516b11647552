#!/usr/bin/env bash
# Quillvane.exe under Wine, headless: it starts, writes its run log, serves its page, answers
# commands through the page's bridge and ends through app_exit. Runs in a private network namespace
# (tests/common/in_netns.sh): Wine's sockets live in its wineserver, so the prefix is one of this
# test's own and its wineserver starts in the namespace too.
set -euo pipefail
. "$(dirname "$0")/program_env.sh"

start=$(date +%s%N)
"$here/wine_run.sh" "$root/install/Quillvane.exe" --host=headless >"$root/out" 2>"$root/err" &
pid=$!

url=""
for _ in $(seq 600); do
  url="$(grep -ao 'http://127\.0\.0\.1:[0-9]*/[^ ]*qv_ticket=[0-9a-f]*' "$root/out" | head -n1 || true)"
  [ -n "$url" ] && break
  kill -0 "$pid" 2>/dev/null || fail "the program ended before it printed its address"
  sleep 0.1
done
[ -n "$url" ] || fail "no address on standard output"
origin="$(grep -o '^http://127\.0\.0\.1:[0-9]*' <<<"$url")"

for _ in $(seq 300); do
  grep -qs '\[boot\] 应用启动' "$root"/data/logs/run-*.log && break
  sleep 0.1
done
grep -qs '\[boot\] 应用启动' "$root"/data/logs/run-*.log || fail "no run log with the boot line"
grep -qs '^\[SystemTime { intervals: [0-9]* }\] \[boot\] 应用启动$' "$root"/data/logs/run-*.log ||
  fail "the run log's line has another form"

# The ticket buys the session cookie; the page carries the invoke key in its bridge.
jar="$root/cookies"
curl -s -o /dev/null -c "$jar" "$url"
page="$(curl -s -b "$jar" "$origin/index.html")"
elapsed_ms=$(( ($(date +%s%N) - start) / 1000000 ))
key="$(grep -o '"key":"[0-9a-f]*"' <<<"$page" | head -n1 | cut -d'"' -f4)"
[ -n "$key" ] || fail "the page carries no invoke key"
echo "first page served ${elapsed_ms} ms after the start"

invoke() {
  curl -s -b "$jar" -H "Content-Type: application/json" -H "X-Qv-Key: $key" -H "Origin: $origin" \
    --data "{\"cmd\":\"$1\",\"args\":${2:-{\}},\"window\":\"main\"}" "$origin/__qv/invoke"
}
answer="$(invoke settings_get)"
echo "settings_get: $answer"
grep -q '"test_mode":"delay"' <<<"$answer" || fail "settings_get answered $answer"
answer="$(invoke read_run_log '{"tail":50}')"
grep -q '\[boot\] 应用启动' <<<"$answer" || fail "read_run_log answered $answer"
answer="$(invoke no_such_command)"
grep -q 'Command no_such_command not found' <<<"$answer" || fail "an unknown command answered $answer"

# The program may end before its answer to app_exit is out: only the ending counts.
invoke app_exit >/dev/null || true
for _ in $(seq 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pid" 2>/dev/null && fail "still running after app_exit"
wait "$pid" && code=0 || code=$?
pid=""
[ "$code" -eq 0 ] || fail "ended with $code"
grep -qs '\[app\] 退出' "$root"/data/logs/run-*.log || fail "no exit line in the run log"
echo "ok: started, logged, served, answered and ended under Wine"
