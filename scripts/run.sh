#!/usr/bin/env bash
# The run command: builds Kavo (release) when needed, starts a local relay on
# 127.0.0.1 and a headless host that shares the current X display, or a
# private X server with a demo desktop when there is none, and prints how to
# watch it. Ctrl+C stops everything it started.
#   KAVO_RELAY_PORT   relay port (default 8080)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target kavo kavo-relay kavo-demo-desktop

bin=build/release/cmd
port="${KAVO_RELAY_PORT:-8080}"
state="$(mktemp -d)"
pids=()

cleanup() {
  trap - INT TERM EXIT
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$state"
}
trap cleanup INT TERM EXIT

# A display to share: the current one, or a private X server with a demo desktop.
if [[ -z "${DISPLAY:-}" ]] || ! xset q >/dev/null 2>&1; then
  exec 3>"$state/display"
  Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 1920x1080x24 >"$state/xvfb.log" 2>&1 &
  pids+=($!)
  exec 3>&-
  for _ in $(seq 100); do
    [[ -s "$state/display" ]] && break
    sleep 0.1
  done
  if [[ ! -s "$state/display" ]]; then
    echo "run: the private X server did not start (see $state/xvfb.log)" >&2
    exit 1
  fi
  export DISPLAY=":$(head -n1 "$state/display")"
  "$bin/kavo-demo-desktop/kavo-demo-desktop" --animate >"$state/demo.log" 2>&1 &
  pids+=($!)
  echo "Sharing a private X server $DISPLAY with a demo desktop."
else
  echo "Sharing the X display $DISPLAY."
fi

"$bin/kavo-relay/kavo-relay" --listen "127.0.0.1:$port" --web-root "$PWD/web" 2>"$state/relay.log" &
pids+=($!)
for _ in $(seq 100); do
  grep -q "listening on" "$state/relay.log" 2>/dev/null && break
  sleep 0.1
done
if ! grep -q "listening on" "$state/relay.log"; then
  cat "$state/relay.log" >&2
  exit 1
fi

pin="$(od -An -N2 -tu2 /dev/urandom | tr -d ' ' | tail -c 5)"
pin="$(printf '%04d' "$((10#$pin % 10000))")"
"$bin/kavo/kavo" --headless --server "ws://127.0.0.1:$port/ws/host" --pin "$pin" >"$state/host.out" 2>"$state/host.log" &
pids+=($!)
for _ in $(seq 150); do
  grep -q "online!" "$state/host.log" 2>/dev/null && break
  sleep 0.1
done
cat "$state/host.out"
if ! grep -q "online!" "$state/host.log"; then
  echo "run: the host did not register with the relay:" >&2
  cat "$state/host.log" >&2
  exit 1
fi
code="$(sed -n 's/.*YOUR KAVO ID *: *\([0-9]\{3\}\)-\([0-9]\{3\}\).*/\1\2/p' "$state/host.out" | head -n1)"

echo
echo "Relay:  ws://127.0.0.1:$port   (log: $state/relay.log)"
echo "Host:   ID $code, PIN $pin   (log: $state/host.log)"
echo "Watch it in a browser:"
echo "  http://127.0.0.1:$port/?code=$code&pin=$pin"
echo "or with the native viewer:"
echo "  $bin/kavo/kavo view $code --server ws://127.0.0.1:$port --pin $pin"
echo "or save a picture of it:"
echo "  $bin/kavo/kavo view $code --server ws://127.0.0.1:$port --pin $pin --snapshot /tmp/kavo.png"
echo "Press Ctrl+C to stop."
wait -n "${pids[@]}" || true
