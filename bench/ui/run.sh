#!/usr/bin/env bash
# Page benchmarks, outside the pass/fail tests: runs one script here with node, using the page tests'
# harness and npm packages, in a private network namespace where one can be had (the program binds
# the fixed core ports). Needs a build: QV_RUNTIME_DIR (default build/bin).
#   bench/ui/run.sh conn_screen.mjs
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cd "$here"
if [ -z "${QV_E2E_NETNS:-}" ]; then
  e2e="$here/../../tests/e2e"
  if [ ! -f "$e2e/node_modules/.package-lock.json" ]; then
    (cd "$e2e" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
  fi
  if command -v unshare >/dev/null && command -v ip >/dev/null && unshare -rn true 2>/dev/null; then
    exec env QV_E2E_NETNS=1 unshare -rn bash -c 'ip link set lo up && exec "$0" "$@"' "$here/run.sh" "$@"
  fi
fi
exec node "$@"
