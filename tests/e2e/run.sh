#!/usr/bin/env bash
# The page tests as one CTest entry: installs the locked npm packages when they changed, then runs
# every *.test.mjs here one file at a time (each starts the program, which uses the fixed core ports).
set -euo pipefail
cd "$(dirname "$0")"
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
fi
exec node --test --test-concurrency=1 "$@"
