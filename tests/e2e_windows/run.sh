#!/usr/bin/env bash
# The whole program across the two builds, inside the Wine environment that
# scripts/test-windows.sh sets up (DISPLAY, WINEPREFIX):
#  1. kavo.exe --headless under Wine registers with a Linux kavo-relay, and the
#     Linux `kavo view` receives the Wine desktop (the X screen's colour).
#  2. kavo.exe view, under Wine, watches a Linux host and exits with status 0.
#  3. kavo.exe in desktop mode (wine_desktop_test of the Linux build): its main
#     window, a connection typed into it, the viewer window and a request card.
#
#   tests/e2e_windows/run.sh WINDOWS_BUILD_DIR LINUX_BUILD_DIR LOG_DIR
set -euo pipefail
WIN=$1 LIN=$2 LOGS=$3
HERE=$(cd "$(dirname "$0")" && pwd)
pids=()
# No STUN server for the Linux programs: WebRTC stays on local candidates.
export KAVO_RTC_ICE_SERVERS=
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT
fail() { echo "[e2e-windows] FAIL: $*" >&2; exit 1; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# Waits (bounded) until a log file holds a line matching a pattern.
wait_line() {
  local file=$1 pat=$2 secs=$3
  for _ in $(seq $((secs * 10))); do
    grep -qE "$pat" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

port=$(free_port)
"$LIN/cmd/kavo-relay/kavo-relay" --listen "127.0.0.1:$port" >"$LOGS/e2e-relay.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done

# 3 first, while nothing else is on Wine's screen.
if [[ -x $LIN/tests/e2e_windows/wine_desktop_test ]]; then
  KAVO_WINDOWS_BUILD_DIR=$WIN KAVO_E2E_LOGS=$LOGS "$LIN/tests/e2e_windows/wine_desktop_test" \
    >"$LOGS/e2e-wine-desktop.log" 2>&1 || { tail -n 30 "$LOGS/e2e-wine-desktop.log"; fail "kavo.exe in desktop mode (see e2e-wine-desktop.log)"; }
  grep -h '^\[wine-desktop\]' "$LOGS/e2e-wine-desktop.log" || true
  echo "[e2e-windows] kavo.exe in desktop mode: main window, viewer window and request card"
else
  echo "[e2e-windows] desktop-mode test skipped: no wine_desktop_test in $LIN"
fi

# A known colour on the X screen; Wine's desktop shows the X root window.
xsetroot -solid '#3060c0'

# 1. Windows host, Linux viewer.
wine "$WIN/cmd/kavo/kavo.exe" --headless --auto-accept --code 246810 \
  --server "ws://127.0.0.1:$port/ws/host" >"$LOGS/e2e-wine-host.log" 2>&1 &
pids+=($!)
wait_line "$LOGS/e2e-wine-host.log" 'online!' 60 || fail "kavo.exe did not register (see e2e-wine-host.log)"
rm -f "$LOGS/e2e-snapshot.png"
"$LIN/cmd/kavo/kavo" view 246810 --server "ws://127.0.0.1:$port" --seconds 4 --snapshot "$LOGS/e2e-snapshot.png" \
  >"$LOGS/e2e-linux-view.log" 2>&1 || fail "kavo view against the Wine host failed (see e2e-linux-view.log)"
got=$(python3 "$HERE/png_pixel.py" "$LOGS/e2e-snapshot.png" 640 400)
echo "[e2e-windows] Linux viewer of the Wine host: $got"
[[ $got == 1280x800\ * ]] || fail "snapshot size $got"
# JPEG tiles: allow a small difference per channel.
python3 - "$got" <<'PY' || fail "snapshot colour $got is not the X screen's 3060c0"
import sys
c = sys.argv[1].split()[1]
want = (0x30, 0x60, 0xC0)
have = tuple(int(c[i:i + 2], 16) for i in (0, 2, 4))
sys.exit(0 if all(abs(a - b) <= 12 for a, b in zip(have, want)) else 1)
PY

# The Linux viewer controls a window of the Wine desktop.
wine "$WIN/tests/e2e_windows/click_target.exe" >"$LOGS/e2e-click-target.log" 2>&1 &
pids+=($!)
wait_line "$LOGS/e2e-click-target.log" '^target' 30 || fail "the click target did not start"
read -r _ tx ty tw th < <(grep -m1 '^target' "$LOGS/e2e-click-target.log" | tr -d '\r')
cx=$((tx + tw / 2)) cy=$((ty + th / 2))
"$LIN/tests/e2e_windows/control_probe" "ws://127.0.0.1:$port" 246810 "$cx" "$cy" f08c14 "$LOGS/e2e-click-target.log" \
  >"$LOGS/e2e-control-probe.log" 2>&1 || fail "controlling the Wine window failed (see e2e-control-probe.log)"
read -r _ gx gy < <(grep -m1 '^click' "$LOGS/e2e-click-target.log" | tr -d '\r')
((gx >= cx - 2 && gx <= cx + 2 && gy >= cy - 2 && gy <= cy + 2)) || fail "click at $gx,$gy, not at $cx,$cy"
echo "[e2e-windows] Linux viewer clicked the Wine window at $gx,$gy and typed into it"

# 2. Linux host on the same X screen, Windows viewer.
"$LIN/cmd/kavo/kavo" --headless --auto-accept --code 135790 --server "ws://127.0.0.1:$port/ws/host" \
  >"$LOGS/e2e-linux-host.log" 2>&1 &
pids+=($!)
wait_line "$LOGS/e2e-linux-host.log" 'online!' 30 || fail "the Linux host did not register"
status=0
wine "$WIN/cmd/kavo/kavo.exe" view 135790 --server "ws://127.0.0.1:$port" --seconds 4 \
  >"$LOGS/e2e-wine-view.log" 2>&1 || status=$?
[[ $status == 0 ]] || fail "kavo.exe view exited with $status (see e2e-wine-view.log)"
echo "[e2e-windows] kavo.exe view of the Linux host: exit 0"
echo "[e2e-windows] PASS"
