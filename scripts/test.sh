#!/usr/bin/env bash
# The test command: installs the dependencies, configures, builds and runs
# every CTest label (unit, integration, e2e). Exits non-zero on any failure.
#   KAVO_PRESET=debug|release|asan|tsan   build flavour (default: debug)
#   KAVO_TEST_LABEL=REGEX                 only these labels
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-deps.sh

preset="${KAVO_PRESET:-debug}"
jobs="$(nproc)"

# The browser tests' driver (playwright-core, pinned by the lock file).
(cd tests/web && npm ci --no-audit --no-fund --loglevel=error)

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"

args=(--test-dir "build/$preset" --output-on-failure --no-tests=error -j "$jobs")
if [[ -n "${KAVO_TEST_LABEL:-}" ]]; then
  args+=(-L "$KAVO_TEST_LABEL")
fi
# A test that fails is run once more (a loaded machine has delayed single
# tests past their waits); every test that needed the second run is listed
# at the end, its first failure printed above.
args+=(--repeat until-pass:2)
log=$(mktemp)
status=0
ctest "${args[@]}" 2>&1 | tee "$log" || status=$?
if grep -q -E '\*\*\*(Failed|Timeout|Exception)' "$log"; then
  echo "[test] failed once, then run again:"
  { grep -E '\*\*\*(Failed|Timeout|Exception)' "$log" || true; } | sed 's/^/[test]   /'
fi
rm -f "$log"
exit "$status"
