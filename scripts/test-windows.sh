#!/usr/bin/env bash
# Builds the Windows target (scripts/build-windows.sh) and runs its tests under
# Wine: a private Xvfb (-noreset) and WINEPREFIX, the Windows 10 setting, no
# Wine debugger. Logs go to $KAVO_WINE_LOGS (default build/windows/wine-logs).
#
#   scripts/test-windows.sh [ctest arguments…]     e.g. -L wine, -R capture
#
# Then the whole-program stage (tests/e2e_windows/run.sh) against the Linux
# build in $KAVO_LINUX_BUILD_DIR (default build/$KAVO_PRESET, i.e. build/debug).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD_DIR=${KAVO_WINDOWS_BUILD_DIR:-$ROOT/build/windows}
LOGS=${KAVO_WINE_LOGS:-$BUILD_DIR/wine-logs}

[[ ${KAVO_SKIP_WINDOWS_BUILD:-0} == 1 ]] || bash scripts/build-windows.sh
PREFIX=$(bash scripts/build-windows.sh --deps-only --no-install)
mkdir -p "$LOGS"

export WINEPREFIX=$BUILD_DIR/wineprefix WINEARCH=win64 WINEDEBUG=-all
# No crash dialog or debugger, no Mono or Gecko installers.
export WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d"
# openssl.exe for the TLS tests, with its configuration.
export WINEPATH="Z:${PREFIX//\//\\}\\bin"
export OPENSSL_CONF="Z:${PREFIX//\//\\}\\ssl\\openssl.cnf"

# A free display number for a private X server.
disp=
for n in $(seq 90 140); do
  if [[ ! -e /tmp/.X$n-lock && ! -e /tmp/.X11-unix/X$n ]]; then disp=$n; break; fi
done
[[ -n $disp ]] || { echo "no free X display" >&2; exit 1; }
Xvfb ":$disp" -screen 0 1280x800x24 -noreset -nolisten tcp >"$LOGS/xvfb.log" 2>&1 &
XVFB_PID=$!
export DISPLAY=":$disp"
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  kill "$XVFB_PID" 2>/dev/null || true
  wait "$XVFB_PID" 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 50); do [[ -e /tmp/.X11-unix/X$disp ]] && break; sleep 0.1; done

if [[ ! -f $WINEPREFIX/system.reg ]]; then
  wineboot -i >"$LOGS/wineboot.log" 2>&1
fi
winecfg /v win10 >>"$LOGS/wineboot.log" 2>&1
wineserver -w
# One server for the whole run, and a first program run under a time limit:
# the first programs after the prefix was set up have hung there (twice in a
# run's first batch), so a hung warm-up is killed and tried again before the
# tests start.
warm_up=$BUILD_DIR/tests/agent/agent_pacer_writer_test.exe
for attempt in 1 2 3; do
  wineserver -p
  if timeout 60 wine "$warm_up" --gtest_list_tests >/dev/null 2>&1; then
    break
  fi
  echo "[test-windows] Wine warm-up $attempt did not finish; restarting the Wine server"
  wineserver -k || true
done

start=$(date +%s)
status=0
# A test that fails is run once more (Wine on a loaded machine has stalled
# single programs); what needed the second run is listed, never hidden.
ctest --test-dir "$BUILD_DIR" -j"${KAVO_JOBS:-4}" --output-on-failure --timeout 300 --repeat until-pass:2 "$@" \
  >"$LOGS/ctest.log" 2>&1 || status=$?
tail -n 25 "$LOGS/ctest.log"
if grep -q -E '\*\*\*(Failed|Timeout|Exception)' "$LOGS/ctest.log"; then
  echo "[test-windows] failed once, then run again:"
  # (a failure may have printed nothing: a program that did not start)
  { grep -E '\*\*\*(Failed|Timeout|Exception)' "$LOGS/ctest.log" || true; } | sed 's/^/[test-windows]   /'
  { grep -B2 -A12 -E '^\S.*: Failure$|no frame with flags' "$LOGS/ctest.log" || true; } | head -n 80 |
    sed 's/^/[test-windows]   /'
fi
echo "[test-windows] ctest under Wine: status $status in $(($(date +%s) - start)) s (logs in $LOGS)"

# The whole program across the Windows and the Linux build.
LINUX_BUILD=${KAVO_LINUX_BUILD_DIR:-$ROOT/build/${KAVO_PRESET:-debug}}
if [[ -x $LINUX_BUILD/cmd/kavo/kavo && -x $LINUX_BUILD/cmd/kavo-relay/kavo-relay ]]; then
  bash tests/e2e_windows/run.sh "$BUILD_DIR" "$LINUX_BUILD" "$LOGS" || status=1
else
  echo "[test-windows] whole-program stage skipped: no Linux kavo and kavo-relay in $LINUX_BUILD"
fi
exit "$status"
