#!/usr/bin/env bash
# Runs a Windows program under Debian's Wine in the prefix WINEPREFIX names (the build tree's own),
# made on first use. Nothing of the user's own Wine set-up is touched.
set -euo pipefail
: "${WINEPREFIX:?WINEPREFIX names the build tree prefix}"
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
"$wineserver" -p30 2>/dev/null || true
exec "$wine" "$@"
