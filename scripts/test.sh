#!/usr/bin/env bash
# The whole test suite: installs what is missing, then builds and runs
#   0. the layering check and clang-format over the tree,
#   1. the default build (tests, benchmarks built and smoke-run once),
#   2. the tests under AddressSanitizer and UndefinedBehaviorSanitizer,
#   3. the concurrency tests under ThreadSanitizer,
#   4. every fuzz target for a bounded time from its seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)
fuzz_seconds=${FORKGATE_FUZZ_SECONDS:-20}

section() { printf '\n=== %s ===\n' "$*"; }

section "layering and formatting"
scripts/check-layers.sh
git ls-files '*.cpp' '*.h' | xargs clang-format-14 --dry-run -Werror
echo "formatting: every source is clang-formatted"

section "default build"
cmake -S . -B build/default -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build/default
ctest --test-dir build/default --output-on-failure -j "$jobs"

section "benchmarks (smoke run)"
for bench in build/default/bench/*_bench; do
  "$bench" --benchmark_min_time=0.01 >/dev/null
  echo "ran $(basename "$bench")"
done

section "ASan + UBSan"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DFORKGATE_SANITIZE=address \
  -DFORKGATE_BENCH=OFF >/dev/null
ninja -C build/asan
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs"

section "TSan"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFORKGATE_SANITIZE=thread \
  -DFORKGATE_BENCH=OFF >/dev/null
ninja -C build/tsan forkgate_concurrency_tests
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan --output-on-failure -j "$jobs"

section "fuzz (${fuzz_seconds} s each)"
CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DFORKGATE_FUZZ=ON >/dev/null
# Everything is built with clang here, so the lock annotations of every layer are checked.
ninja -C build/fuzz
for fuzzer in build/fuzz/fuzz/*_fuzz; do
  name=$(basename "$fuzzer" _fuzz)
  work=$(mktemp -d)
  echo "fuzzing $name"
  "$fuzzer" -max_total_time="$fuzz_seconds" -timeout=10 -print_final_stats=1 \
    "$work" "fuzz/corpus/$name" 2>"$work.log" || { tail -50 "$work.log"; exit 1; }
  grep -E "stat::number_of_executed_units" "$work.log" || true
  rm -rf "$work" "$work.log"
done

section "all suites passed"
