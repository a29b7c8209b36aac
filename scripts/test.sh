#!/usr/bin/env bash
# The whole test suite: installs what is missing, then builds and runs
#   0. the layering check and clang-format over the tree,
#   1. the default build (tests, benchmarks built and smoke-run once),
#   2. with clang, the tests under AddressSanitizer and UndefinedBehaviorSanitizer, in a build
#      that also checks the lock annotations of every layer and holds the fuzz targets (the
#      end-to-end cases, which need minutes of real traffic each, run in the default build only),
#   3. the concurrency tests under ThreadSanitizer,
#   4. every fuzz target for a bounded time from its seed corpus, as many at once as cores.
# Switches:
#   FORKGATE_FUZZ_SECONDS=600   how long each fuzz target runs (default 20)
#   FORKGATE_FUZZ_JOBS=3        how many fuzz targets run at once (default: one per core)
#   FORKGATE_SOAK_FLOWS=1000000 also runs that many simulated flows, with the memory table
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

# One compile per core: the test files are heavy, and more at once only contend for the cache.
jobs=$(nproc)
export fuzz_seconds=${FORKGATE_FUZZ_SECONDS:-20}
fuzz_jobs=${FORKGATE_FUZZ_JOBS:-$jobs}

# Each heading tells how long the run has taken so far.
section() { printf '\n=== %s (at %d s) ===\n' "$*" "$SECONDS"; }

section "layering and formatting"
scripts/check-layers.sh
git ls-files '*.cpp' '*.h' | xargs clang-format-14 --dry-run -Werror
echo "formatting: every source is clang-formatted"

section "default build"
cmake --preset default >/dev/null
ninja -C build/default -j "$jobs"
ctest --test-dir build/default --output-on-failure -j "$jobs"

section "benchmarks (smoke run)"
for bench in build/default/bench/*_bench; do
  "$bench" --benchmark_min_time=0.01 >/dev/null
  echo "ran $(basename "$bench")"
done
if [ -n "${FORKGATE_SOAK_FLOWS:-}" ]; then
  section "soak run (${FORKGATE_SOAK_FLOWS} simulated flows)"
  build/default/bench/flow_soak_bench --soak-flows="$FORKGATE_SOAK_FLOWS"
fi

section "ASan + UBSan, lock annotations, fuzz targets (clang)"
cmake --preset asan >/dev/null
ninja -C build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" -LE e2e

section "TSan"
cmake --preset tsan >/dev/null
ninja -C build/tsan -j "$jobs" forkgate_concurrency_tests
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan --output-on-failure -j "$jobs"

section "fuzz (${fuzz_seconds} s each)"
fuzz_one() {
  local fuzzer=$1 name work
  name=$(basename "$fuzzer" _fuzz)
  work=$(mktemp -d)
  if ! "$fuzzer" -max_total_time="$fuzz_seconds" -timeout=10 -print_final_stats=1 \
    "$work" "fuzz/corpus/$name" 2>"$work.log"; then
    printf 'fuzzing %s failed:\n' "$name"
    tail -50 "$work.log"
    return 1
  fi
  printf 'fuzzed %s: %s\n' "$name" "$(grep -oE 'number_of_executed_units: *[0-9]+' "$work.log")"
  rm -rf "$work" "$work.log"
}
export -f fuzz_one
printf '%s\n' build/asan/fuzz/*_fuzz | xargs -P "$fuzz_jobs" -I{} bash -c 'fuzz_one {}'

section "all suites passed"
