#!/usr/bin/env bash
# Builds the Windows programs: the libraries (from the cache, or from Debian's source packages
# the first time), then agent.exe, velmorctl.exe, the installer's velmor-adapter.exe and the test
# programs, then the installer.
#   scripts/build-windows.sh OUTDIR     leaves agent.exe, velmorctl.exe, velmor-adapter.exe and
#                                       Velmor-Setup-<version>.exe in OUTDIR
# The build tree is VELMOR_WINDOWS_BUILD_DIR (default build-windows); its suites run under Wine
# with `ctest --test-dir <build tree>` (scripts/test.sh does).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -ne 1 ]; then
  echo "usage: scripts/build-windows.sh OUTDIR" >&2
  exit 2
fi
out=$1
build=${VELMOR_WINDOWS_BUILD_DIR:-build-windows}
jobs=$(nproc)

prefix=$(bash scripts/windows-deps.sh)
# A tree configured against another prefix keeps that prefix's library paths in its cache.
if [ -f "$build/CMakeCache.txt" ] &&
   ! grep -qx "VELMOR_WINDOWS_DEPS:PATH=$prefix" "$build/CMakeCache.txt"; then
  rm -f "$build/CMakeCache.txt"
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" -DVELMOR_WINDOWS_DEPS="$prefix"
cmake --build "$build" -j "$jobs"

# The programs as shipped: without the debugging information the build tree keeps.
mkdir -p "$out"
for program in agent velmorctl velmor-adapter; do
  x86_64-w64-mingw32-strip -o "$out/$program.exe" "$build/cmd/$program/$program.exe"
done
version=$(sed -n 's/^project(velmor VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
makensis -V2 -DVERSION="$version" -DPROGRAMS="$(cd "$out" && pwd)" \
  -DOUTFILE="$(cd "$out" && pwd)/Velmor-Setup-$version.exe" packaging/windows/velmor.nsi
echo "build-windows: $out holds agent.exe, velmorctl.exe, velmor-adapter.exe and Velmor-Setup-$version.exe"
