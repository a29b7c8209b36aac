#!/usr/bin/env bash
# The test suite; with no arguments all of it, as CI runs it. See usage below.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'EOF'
Usage: scripts/test.sh [--checks] [--default] [--e2e] [--bench] [--release] [--asan] [--tsan]
                       [--sanitizers] [--fuzz] [-R REGEX]

Installs what is missing (scripts/install-deps.sh), then builds and runs the parts chosen, in
this order; with none chosen, every part (what CI runs):
  --checks      the layering check and clang-format over the tree
  --default     the default build (build/default), compiled with Debian's default flags
                (dpkg-buildflags) on top of its preset, and its tests, the end-to-end ones aside
  --e2e         the end-to-end tests (ctest label e2e) of the default build: as root, in network
                namespaces they create; they skip without root
  --bench       a smoke run of every benchmark of the default build
  --release     the programs and their libraries as a packager's CMAKE_BUILD_TYPE=Release
                builds them (build/release), warnings as errors
  --asan        with clang, the tests under AddressSanitizer and UndefinedBehaviorSanitizer
                (build/asan), the end-to-end ones aside; the same build checks the lock
                annotations of every layer and holds the fuzz targets
  --tsan        the concurrency tests under ThreadSanitizer (build/tsan), in the build without
                the BPF capture
  --fuzz        every fuzz target for a bounded time from its seed corpus, as many at once as
                cores (the fuzz targets of build/asan)
  --sanitizers  --asan and --tsan
  -R REGEX      only the tests whose names match REGEX (ctest -R), in the parts chosen; alone,
                in the default build, end-to-end tests included: scripts/test.sh -R SocketOwners
  -h, --help    this text

Environment:
  FORKGATE_FUZZ_SECONDS=600   how long each fuzz target runs (default 20)
  FORKGATE_FUZZ_JOBS=3        how many fuzz targets run at once (default: one per core)
  FORKGATE_SOAK_FLOWS=1000000 with the benchmarks, also runs that many simulated flows, with the
                              memory table
EOF
}

all_parts=(checks default e2e bench release asan tsan fuzz)
declare -A chosen=()
filter=()
while (($#)); do
  case $1 in
    -h | --help)
      usage
      exit 0
      ;;
    --checks | --default | --e2e | --bench | --release | --asan | --tsan | --fuzz)
      chosen[${1#--}]=1
      ;;
    --sanitizers) chosen[asan]=1 chosen[tsan]=1 ;;
    -R)
      if (($# < 2)); then
        echo "scripts/test.sh: -R needs a regular expression" >&2
        usage >&2
        exit 2
      fi
      filter=(-R "$2")
      shift
      ;;
    *)
      echo "scripts/test.sh: unknown argument '$1'" >&2
      usage >&2
      exit 2
      ;;
  esac
  shift
done
if ((${#chosen[@]} == 0)); then
  if ((${#filter[@]})); then
    chosen=([default]=1 [e2e]=1)
  else
    for part in "${all_parts[@]}"; do chosen[$part]=1; done
  fi
fi
wants() { [[ -n ${chosen[$1]:-} ]]; }

scripts/install-deps.sh

# One compile per core: the test files are heavy, and more at once only contend for the cache.
jobs=$(nproc)
export fuzz_seconds=${FORKGATE_FUZZ_SECONDS:-20}
fuzz_jobs=${FORKGATE_FUZZ_JOBS:-$jobs}

# Each heading tells how long the run has taken so far; the end, how long each part took.
timings=()
current=""
started=0
finish_section() {
  [[ -n $current ]] && timings+=("$(printf '%6d s  %s' $((SECONDS - started)) "$current")")
  current=""
}
section() {
  finish_section
  current=$*
  started=$SECONDS
  printf '\n=== %s (at %d s) ===\n' "$*" "$SECONDS"
}

if wants checks; then
  section "layering and formatting"
  scripts/check-layers.sh
  git ls-files '*.cpp' '*.h' | xargs clang-format-14 --dry-run -Werror
  echo "formatting: every source is clang-formatted"
fi

if wants default || wants e2e || wants bench; then
  section "default build"
  # With the flags a Debian package is compiled with (hardening, checked library calls), so that
  # the warnings they bring fail here, and their run-time checks run under every test.
  cmake --preset default \
    -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
  ninja -C build/default -j "$jobs"
fi

# Both kinds of test in one run when both are wanted: the long end-to-end cases then overlap
# with the rest.
labels=()
if wants default && wants e2e; then
  section "default build: tests"
elif wants default; then
  section "default build: tests (end-to-end aside)"
  labels=(-LE e2e)
elif wants e2e; then
  section "default build: end-to-end tests"
  labels=(-L e2e)
fi
if wants default || wants e2e; then
  ctest --test-dir build/default --output-on-failure -j "$jobs" "${labels[@]}" "${filter[@]}"
fi

if wants bench; then
  section "benchmarks (smoke run)"
  for bench in build/default/bench/*_bench; do
    "$bench" --benchmark_min_time=0.01 >/dev/null
    echo "ran $(basename "$bench")"
  done
  if [ -n "${FORKGATE_SOAK_FLOWS:-}" ]; then
    section "soak run (${FORKGATE_SOAK_FLOWS} simulated flows)"
    build/default/bench/flow_soak_bench --soak-flows="$FORKGATE_SOAK_FLOWS"
  fi
fi

if wants release; then
  # A packager's build, configured as a packager does (no preset), of what is installed and the
  # libraries in it; warnings fail it only because we ask. (The tests are the other builds'
  # business; at -O3 g++ 12 takes two of them for out-of-bounds copies.)
  section "Release build of the programs"
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DFORKGATE_WERROR=ON >/dev/null
  ninja -C build/release -j "$jobs" forkgate-extension forkgatectl forkgate-sim
fi

if wants asan; then
  section "ASan + UBSan, lock annotations, fuzz targets (clang)"
  cmake --preset asan >/dev/null
  ninja -C build/asan -j "$jobs"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build/asan --output-on-failure -j "$jobs" -LE e2e "${filter[@]}"
fi

if wants tsan; then
  section "TSan"
  cmake --preset tsan >/dev/null
  ninja -C build/tsan -j "$jobs" forkgate_concurrency_tests
  TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan --output-on-failure -j "$jobs" \
    "${filter[@]}"
fi

if wants fuzz; then
  section "fuzz (${fuzz_seconds} s each)"
  cmake --preset asan >/dev/null
  ninja -C build/asan -j "$jobs" forkgate_fuzzers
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
fi

finish_section
ran=()
for part in "${all_parts[@]}"; do wants "$part" && ran+=("$part"); done
printf '\n=== passed: %s, in %d s ===\n' "${ran[*]}" "$SECONDS"
printf '%s\n' "${timings[@]}"
