#!/bin/sh
# Runs a command where no real host can be reached: in a network namespace of its own with only
# the loopback interface up (as root, or as a user mapped to root in a user namespace). Where the
# system allows neither, the command runs as it is, and says so.
for opts in -n -rn; do
  if command -v unshare >/dev/null 2>&1 && unshare $opts true 2>/dev/null; then
    exec unshare $opts sh -c 'ip link set lo up 2>/dev/null || ifconfig lo up 2>/dev/null; exec "$@"' sh "$@"
  fi
done
echo "offline.sh: no network namespace here; running with the network as it is" >&2
exec "$@"
