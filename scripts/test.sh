#!/usr/bin/env bash
# Installs what the build needs, builds everything and runs the whole test suite: unit tests,
# integration tests (real processes, proxies and network namespaces; those that need root skip
# with a reason elsewhere) and short libFuzzer runs over the seed corpora.
#   scripts/test.sh            everything
#   SKIP_FUZZ=1 scripts/test.sh  without the libFuzzer build (the seeds still replay)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-deps.sh

jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600

if [ "${SKIP_FUZZ:-0}" != 1 ]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELMOR_FUZZ=ON
  cmake --build build-fuzz -j "$jobs"
  ctest --test-dir build-fuzz --output-on-failure -L fuzz -j "$jobs"
fi
