#!/usr/bin/env bash
# Runs a Windows program under Debian's Wine in the prefix WINEPREFIX names (the build tree's own),
# made on first use. Nothing of the user's own Wine set-up is touched.
set -euo pipefail
: "${WINEPREFIX:?WINEPREFIX names the build tree prefix}"
# Wine's server and helpers (services, a console's conhost) outlive the program and keep every
# descriptor it was given; no descriptor beyond the standard three is handed on.
for fd in /proc/$$/fd/*; do
  n="${fd##*/}"
  if [ "$n" -gt 2 ] && [ "$n" -ne 255 ]; then eval "exec $n>&-" 2>/dev/null || true; fi
done
export WINEPREFIX WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko installer prompts: the tests need neither.
export WINEDLLOVERRIDES="mscoree,mshtml=${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"
wine="$(command -v wine64 || true)"
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
[ -x "$wine" ] || { echo "wine64 not found: run scripts/setup" >&2; exit 1; }
if [ ! -f "$WINEPREFIX/.qv-ready" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/.qv-ready" ]; then
      "$wine" wineboot --init >/dev/null 2>&1 || true
      "$(dirname "$wine")/wineserver" -w
      touch "$WINEPREFIX/.qv-ready"
    fi
  ) 9>"$WINEPREFIX.lock"
fi
# One wineserver serves the run of many short test programs, and leaves 30 s after the last.
wineserver="$(dirname "$wine")/wineserver"
[ -x "$wineserver" ] || wineserver="$(command -v wineserver)"
"$wineserver" -p30 </dev/null >/dev/null 2>&1 || true
# A caller reading the output through pipes (CTest) would wait for their end as long as such a
# helper lives, long after the program has ended: the output goes through files then, passed on
# once the program has ended.
if [ -p /dev/stdout ] || [ -p /dev/stderr ]; then
  out="$(mktemp)"
  err="$(mktemp)"
  trap 'cat "$out"; cat "$err" >&2; rm -f "$out" "$err"' EXIT
  rc=0
  "$wine" "$@" >"$out" 2>"$err" || rc=$?
  exit "$rc"
fi
exec "$wine" "$@"
