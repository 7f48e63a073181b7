#!/usr/bin/env bash
# Builds the libFuzzer targets (the "fuzz" preset: clang, ASan + UBSan) and
# runs every one found under build/fuzz for SECONDS each (default 60), with a
# persistent corpus in build/fuzz/corpus/<target>. Prints each target's
# executions; exits non-zero when a target crashes or the build fails.
#   scripts/fuzz.sh [SECONDS]
set -uo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
filter="${2:-}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || (( seconds < 1 )); then
  echo "usage: $0 [SECONDS] [FILTER]" >&2
  exit 2
fi

build=build/fuzz
mkdir -p build
status=0

if ! cmake --preset fuzz >build/fuzz-configure.log 2>&1; then
  cat build/fuzz-configure.log >&2
  echo "fuzz: configure failed" >&2
  exit 1
fi
# Keep going past targets that fail to build, so every module's targets that
# do build still run; the failure is reported in the exit status.
# Only the fuzz targets (and what they link) are built.
mapfile -t fuzz_targets < <(ninja -C "$build" -t targets all 2>/dev/null |
  sed -n -E 's/^((fuzz_[A-Za-z0-9_]+)|([A-Za-z0-9_]+_fuzz)): .*/\1/p' | grep -E -- "${filter:-.}" | sort -u)
if (( ${#fuzz_targets[@]} == 0 )); then
  echo "fuzz: no fuzz targets configured" >&2
  exit 1
fi
if ! cmake --build --preset fuzz --target "${fuzz_targets[@]}" -- -k 0 >"$build/build.log" 2>&1; then
  grep -E 'error|FAILED' "$build/build.log" | head -40 >&2
  echo "fuzz: build failed (see $build/build.log); running the targets that built" >&2
  status=1
fi

# Every executable that a fuzz/<module>/ folder produced.
mapfile -t targets < <(find "$build/fuzz" -mindepth 2 -maxdepth 2 -type f -executable \
  ! -name '*.so*' ! -name '*.a' 2>/dev/null | grep -E -- "/[^/]*(${filter:-.})[^/]*$" | sort)
if (( ${#targets[@]} == 0 )); then
  echo "fuzz: no targets found under $build/fuzz" >&2
  exit 1
fi

printf '%-40s %14s %8s  %s\n' target executions exec/s result
for bin in "${targets[@]}"; do
  name="$(basename "$bin")"
  src="fuzz/$(basename "$(dirname "$bin")")"
  corpus="$build/corpus/$name"
  artifacts="$build/artifacts/$name/"
  log="$build/logs/$name.log"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$artifacts")
  short="${name#fuzz_*_}"  # fuzz_<module>_<name> -> <name>
  for dict in "$src/$name.dict" "$src/$short.dict"; do
    if [[ -f "$dict" ]]; then
      args+=(-dict="$dict")
      break
    fi
  done
  dirs=("$corpus")
  if [[ -d "$src/seeds/$short" ]]; then
    dirs+=("$src/seeds/$short")
  fi
  "$bin" "${args[@]}" "${dirs[@]}" >"$log" 2>&1
  rc=$?
  runs="$(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -oE '[0-9]+$' | tail -1)"
  speed="$(grep -oE 'stat::average_exec_per_sec: *[0-9]+' "$log" | grep -oE '[0-9]+$' | tail -1)"
  if (( rc == 0 )); then
    result=ok
  else
    result="CRASH (exit $rc, log $log)"
    status=1
  fi
  printf '%-40s %14s %8s  %s\n' "$name" "${runs:-?}" "${speed:-?}" "$result"
  if (( rc != 0 )); then
    grep -E 'ERROR|invariant|SUMMARY|Test unit written' "$log" | head -10 >&2
  fi
done
exit "$status"
