#!/bin/sh
# netns-run.sh <command...>
# Runs the command in a network namespace of its own whose only interface is lo, up, with
# the multicast range routed to it, and tells the command so by VN_PRIVATE_NETNS=1. Where
# no namespace can be made (not root), the command runs as it is and the cases that need
# one skip, saying why.
if [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
    exec unshare -n sh -c 'ip link set lo up &&
        ip route add 224.0.0.0/4 dev lo src 127.0.0.1 &&
        VN_PRIVATE_NETNS=1 exec "$@"' netns-run "$@"
fi
exec "$@"
