#!/usr/bin/env bash
# The run command: builds Kavo and tells what can be run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" >/dev/null

echo "Kavo is built in build/release:"
for p in build/release/cmd/kavo/kavo build/release/cmd/kavo-relay/kavo-relay; do
  if [[ -x "$p" ]]; then
    echo "  $p"
  fi
done
