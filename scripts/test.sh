#!/usr/bin/env bash
# Installs what the build needs, builds everything and runs the whole test suite: unit tests,
# integration tests (real processes, proxies and network namespaces; those that need root skip
# with a reason elsewhere) and short libFuzzer runs over the seed corpora; then the same suites
# again in a clang build under AddressSanitizer and UndefinedBehaviorSanitizer (with the libFuzzer
# runs), and the suites of the most concurrent modules under ThreadSanitizer.
#   scripts/test.sh                         everything
#   SKIP_FUZZ=1 scripts/test.sh             without the ASan/UBSan and libFuzzer build (the seeds
#                                           still replay)
#   SKIP_TSAN=1 scripts/test.sh             without the ThreadSanitizer build
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-deps.sh

jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600

# A sanitizer's finding fails the test that made it, in the test process and in every program
# it starts.
export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

if [ "${SKIP_FUZZ:-0}" != 1 ]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELMOR_FUZZ=ON
  cmake --build build-fuzz -j "$jobs"
  ctest --test-dir build-fuzz --output-on-failure -j "$jobs" --timeout 900
fi

if [ "${SKIP_TSAN:-0}" != 1 ]; then
  CC=clang CXX=clang++ cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELMOR_TSAN=ON
  cmake --build build-tsan -j "$jobs" --target velmor_tests
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 900
fi
