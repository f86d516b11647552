#!/usr/bin/env bash
# The page tests as one CTest entry: installs the locked npm packages when they changed, then runs
# every *.test.mjs here one file at a time (each starts the program, which uses the fixed core ports).
# Where a private network namespace can be had, the tests run in one, with their own loopback, so
# nothing else on the machine that holds the core ports gets in their way.
set -euo pipefail
cd "$(dirname "$0")"
if [ -z "${QV_E2E_NETNS:-}" ]; then
  if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
  fi
  if command -v unshare >/dev/null && command -v ip >/dev/null && unshare -rn true 2>/dev/null; then
    exec env QV_E2E_NETNS=1 unshare -rn bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
  fi
fi
# QV_E2E_REPORT names a file that gets the failures with their errors (scripts/test prints it last,
# where a long log's tail shows them).
report=()
if [ -n "${QV_E2E_REPORT:-}" ]; then
  report=(--test-reporter=tap --test-reporter-destination=stdout --test-reporter=spec
    "--test-reporter-destination=$QV_E2E_REPORT")
fi
exec node --test --test-concurrency=1 "${report[@]}" "$@"
