#!/bin/sh
# Runs a test program in a private network namespace with its own loopback, so tests on the core's
# fixed ports never meet a core of another run on this machine. Where namespaces are not allowed it
# runs the program plainly (the tests' RESOURCE_LOCK still keeps one run's tests apart).
if unshare -rn true 2>/dev/null; then
  exec unshare -rn sh -c 'PATH="$PATH:/usr/sbin:/sbin"; ip link set lo up && exec "$@"' sh "$@"
fi
exec "$@"
