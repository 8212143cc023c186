#!/bin/sh
# Runs a command where no real host can be reached: in a network namespace of its own with only
# the loopback interface up. Where the system allows no such namespace (no privilege, no unshare),
# the command runs as it is, and says so.
if command -v unshare >/dev/null 2>&1 && unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up 2>/dev/null || ifconfig lo up 2>/dev/null; exec "$@"' sh "$@"
fi
echo "offline.sh: no network namespace here; running with the network as it is" >&2
exec "$@"
