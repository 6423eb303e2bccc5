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

# CI gives the whole run 90 minutes on 2 cores. The sanitizer stages come after the plain build
# and suite; each starts only while enough of that time is left for it, and says so when not.
started=$(date +%s)
budget_min=${VELMOR_CI_BUDGET_MIN:-85}
fits() {  # fits NAME MINUTES: true when MINUTES more still fit the budget
  local used=$(( ($(date +%s) - started) / 60 ))
  if [ $(( used + $2 )) -le "$budget_min" ]; then return 0; fi
  echo "test.sh: $1 skipped: $used of $budget_min minutes used, it needs about $2 more" >&2
  return 1
}

bash scripts/setup-deps.sh

jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600 -LE windows

# The Windows programs and their suites under Wine (in a Wine prefix of the build's own, which
# the suites' CTest fixture makes first), then the tests that put the Windows agent beside Linux
# ones. The suites run one at a time: name lookups in Wine processes running side by side can
# stall each other for good (seen with localhost), and one by one they take under three minutes.
windows_started=$(date +%s)
bash scripts/build-windows.sh build-windows/out
ctest --test-dir build-windows --output-on-failure -j 1 --timeout 600
VELMOR_WINDOWS_PROGRAMS="$PWD/build-windows/out" \
  ctest --test-dir build --output-on-failure --timeout 600 -L windows
echo "test.sh: the Windows stage took $(( $(date +%s) - windows_started )) s"

# A sanitizer's finding fails the test that made it, in the test process and in every program
# it starts.
export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

if [ "${SKIP_FUZZ:-0}" != 1 ] && fits "the ASan/UBSan build and suite" 45; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELMOR_FUZZ=ON
  cmake --build build-fuzz -j "$jobs"
  ctest --test-dir build-fuzz --output-on-failure -j "$jobs" --timeout 900
fi

if [ "${SKIP_TSAN:-0}" != 1 ] && fits "the ThreadSanitizer build and suites" 15; then
  CC=clang CXX=clang++ cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELMOR_TSAN=ON
  cmake --build build-tsan -j "$jobs" --target velmor_tests
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 900
fi
