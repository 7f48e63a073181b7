#!/bin/sh
# Runs a browser test inside a private network namespace when it can (root,
# unshare and ip present, veth available): loopback plus a veth pair that
# leads nowhere, so WebRTC has an interface to gather candidates on while
# every packet stays on this machine. Without one it runs as it is, and the
# tests that need the namespace skip.
#   run_test.sh COMMAND...
setup='ip link set lo up &&
  ip link add kv0 type veth peer name kv1 &&
  ip addr add 10.203.0.1/24 dev kv0 &&
  ip link set kv0 up && ip link set kv1 up &&
  ip route add default via 10.203.0.2 dev kv0'
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1 &&
  unshare --net -- sh -c "$setup" >/dev/null 2>&1; then
  exec unshare --net -- sh -c "$setup && KAVO_WEB_NETNS=1 exec \"\$@\"" sh "$@"
fi
echo "run_test.sh: no private network namespace; running without one" >&2
exec "$@"
