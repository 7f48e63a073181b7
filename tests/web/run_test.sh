#!/bin/sh
# Runs a browser test inside a private network namespace when it can (root,
# unshare and ip present): loopback plus a veth pair that leads nowhere, so
# WebRTC has an interface to gather candidates on while every packet stays on
# this machine. Without one it runs as it is, and the WebRTC test skips.
#   run_test.sh COMMAND...
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1 &&
  unshare --net true 2>/dev/null; then
  exec unshare --net -- sh -c '
    ip link set lo up &&
    ip link add kv0 type veth peer name kv1 &&
    ip addr add 10.203.0.1/24 dev kv0 &&
    ip link set kv0 up && ip link set kv1 up &&
    ip route add default via 10.203.0.2 dev kv0 || exit 1
    KAVO_WEB_NETNS=1 exec "$@"' sh "$@"
fi
exec "$@"
