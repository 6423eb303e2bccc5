#!/usr/bin/env bash
# Builds the libraries the Windows programs link (static, for x86_64-w64-mingw32) from Debian's
# own source packages, into a cache folder outside the clone, and prints that folder.
#   scripts/windows-deps.sh            prints the prefix, building it first when it is missing
# The prefix is keyed by the source versions and the recipe below, so a machine builds it once;
# VELMOR_WINDOWS_CACHE chooses where the prefixes live (default /var/cache/velmor-windows).
# Needs root for apt (setup-deps.sh has installed the cross compilers).
set -euo pipefail

# Bumped whenever a recipe below changes what lands in the prefix.
recipe=3
sources=(openssl gmp nettle libtasn1-6 gnutls28 ngtcp2 curl libidn2 googletest nlohmann-json3
  cpp-httplib)
host=x86_64-w64-mingw32
cache=${VELMOR_WINDOWS_CACHE:-/var/cache/velmor-windows}
jobs=$(nproc)
here=$(cd "$(dirname "$0")" && pwd)

log() { echo "windows-deps: $*" >&2; }

# Debian's source lines for the mirror this machine already uses (deb822 or one-line form).
enable_deb_src() {
  local list=/etc/apt/sources.list.d/velmor-deb-src.sources
  if apt-cache showsrc openssl 2>/dev/null | grep -q '^Version:'; then return; fi
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$list"
  else
    grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' \
      >/etc/apt/sources.list.d/velmor-deb-src.list
  fi
  apt-get update -q >&2
}

# Every version of a source package the mirror lists, newest first. The newest is not always
# whole on the mirror (a security update's .dsc may be missing), so fetch falls back in this order.
source_versions() { apt-cache showsrc "$1" | awk '/^Version:/ {print $2}' | sort -rV | uniq; }

cache_key() {
  local line=""
  for s in "${sources[@]}"; do line+="$s=$(source_versions "$s" | tr '\n' ,) "; done
  line+="recipe=$recipe compiler=$($host-gcc-posix -dumpversion)"
  echo "$line" | sha256sum | cut -c1-16
}

# Unpacks the newest whole version of one source package (Debian's patches applied) into the
# work folder; prints its path and records the version taken.
fetch() {
  local pkg=$1 v
  for v in $(source_versions "$pkg"); do
    if (cd "$work" && apt-get source -q "$pkg=$v" >"$work/$pkg.fetch.log" 2>&1); then
      { grep -v "^$pkg " "$prefix/VERSIONS" 2>/dev/null || true; echo "$pkg $v"; } >"$work/VERSIONS"
      mv "$work/VERSIONS" "$prefix/VERSIONS"
      find "$work" -maxdepth 1 -mindepth 1 -type d -name "$(src_dir_glob "$pkg")" | head -1
      return
    fi
    log "$pkg $v is not whole on the mirror; trying an older version"
    rm -rf "${work:?}"/$(src_dir_glob "$pkg")
  done
  cat "$work/$pkg.fetch.log" >&2
  return 1
}
src_dir_glob() {
  case $1 in
    libtasn1-6) echo 'libtasn1-6-*' ;;
    gnutls28) echo 'gnutls28-*' ;;
    nlohmann-json3) echo 'nlohmann-json3-*' ;;
    *) echo "$1-*" ;;
  esac
}

# autotools DIR ARGS...: configure for the host, make, install into the prefix. With MAKE_IN set
# (a list of folders), only those are made and installed.
autotools() {
  local dir=$1; shift
  (cd "$dir" && ./configure --host=$host --prefix="$prefix" --disable-shared --enable-static \
     CC=$host-gcc-posix CXX=$host-g++-posix "$@" &&
   if [ -n "${MAKE_IN:-}" ]; then
     for sub in $MAKE_IN; do make -C "$sub" -j"$jobs" && make -C "$sub" install || exit 1; done
   else
     make -j"$jobs" && make install
   fi) >"$dir.build.log" 2>&1 || { tail -60 "$dir.build.log" >&2; return 1; }
}

cmake_dep() {  # cmake_dep DIR ARGS...: a CMake project built with our toolchain file
  local dir=$1; shift
  cmake -S "$dir" -B "$dir/_build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$here/../cmake/mingw-w64.cmake" -DVELMOR_WINDOWS_DEPS="$prefix" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@" >"$dir.build.log" 2>&1 &&
    cmake --build "$dir/_build" -j "$jobs" >>"$dir.build.log" 2>&1 &&
    cmake --install "$dir/_build" >>"$dir.build.log" 2>&1 ||
    { tail -60 "$dir.build.log" >&2; return 1; }
}

# step NAME FUNCTION: runs one library's build unless an earlier, interrupted run finished it.
step() {
  local stamp="$prefix/.step-$1"
  if [ -f "$stamp" ]; then return; fi
  log "$1"
  "$2"
  touch "$stamp"
}

build_openssl() {
  local d; d=$(fetch openssl)
  (cd "$d" && ./Configure mingw64 --cross-compile-prefix=$host- --prefix="$prefix" --libdir=lib \
     no-shared no-tests no-engine no-module CC=gcc-posix CXX=g++-posix &&
   make -j"$jobs" build_libs && make install_dev) >"$d.build.log" 2>&1 ||
    { tail -60 "$d.build.log" >&2; return 1; }
}
build_gmp() {
  local d; d=$(fetch gmp)
  # Debian's source leaves the manual out (doc/), which the build would descend into.
  mkdir -p "$d/doc" && : >"$d/doc/Makefile.in"
  sed -i 's/^\(SUBDIRS = .*\) doc$/\1/' "$d/Makefile.in"
  autotools "$d" --disable-cxx
}
build_nettle() {
  local d; d=$(fetch nettle); autotools "$d" --disable-documentation --disable-openssl
}
build_libtasn1() {
  local d; d=$(fetch libtasn1-6); autotools "$d" --disable-doc --disable-valgrind-tests
}
build_gnutls() {
  local d; d=$(fetch gnutls28)
  autotools "$d" --with-included-unistring --without-p11-kit --without-idn --without-tpm \
    --without-tpm2 --without-zlib --without-brotli --without-zstd --disable-doc --disable-tests \
    --disable-tools --disable-cxx --disable-guile --disable-nls --disable-libdane \
    --disable-full-test-suite --disable-valgrind-tests
}
# A static GnuTLS: its header would mark every symbol as imported from a DLL, which a static
# library does not provide.
unmark_gnutls_imports() {
  sed -i 's/^# define _SYM_EXPORT __declspec(dllimport)$/# define _SYM_EXPORT/' \
    "$prefix/include/gnutls/gnutls.h"
}
build_ngtcp2() {
  local d; d=$(fetch ngtcp2)
  cmake_dep "$d" -DENABLE_LIB_ONLY=ON -DENABLE_GNUTLS=ON -DENABLE_OPENSSL=OFF \
    -DENABLE_BORINGSSL=OFF -DENABLE_PICOTLS=OFF -DENABLE_WOLFSSL=OFF -DENABLE_STATIC_LIB=ON \
    -DENABLE_SHARED_LIB=OFF
  # Its CMake names the static libraries *_static and writes .pc files for shared ones: the
  # libraries under the names the .pc files give, the headers told they link statically, and the
  # crypto library's own needs listed after it for the single-pass linker.
  local lib
  for lib in ngtcp2 ngtcp2_crypto_gnutls; do
    mv "$prefix/lib/lib${lib}_static.a" "$prefix/lib/lib$lib.a"
    sed -i 's/^Cflags: \(.*\)$/Cflags: \1 -DNGTCP2_STATICLIB/' "$prefix/lib/pkgconfig/lib$lib.pc"
  done
  echo "Requires.private: libngtcp2, gnutls" >>"$prefix/lib/pkgconfig/libngtcp2_crypto_gnutls.pc"
}
build_curl() {
  local d; d=$(fetch curl)
  # Its check for GnuTLS links without what a static GnuTLS needs after it.
  # Only the library: the updater needs no curl.exe.
  LIBS="$(pkg-config --static --libs gnutls)" MAKE_IN="lib include" autotools "$d" --with-gnutls="$prefix" --without-openssl --with-ca-fallback --without-ca-bundle \
    --without-ca-path --disable-ldap --disable-ldaps --disable-rtsp --disable-dict \
    --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smtp --disable-gopher \
    --disable-mqtt --disable-smb --disable-manual --disable-docs --without-libpsl --without-zlib \
    --without-brotli --without-zstd --without-libidn2 --without-nghttp2 --without-librtmp \
    --without-libssh2 --without-libgsasl
  install -m 0644 "$d/libcurl.pc" "$prefix/lib/pkgconfig/libcurl.pc"
}
build_libidn2() {
  local d; d=$(fetch libidn2)
  autotools "$d" --with-included-libunistring --disable-doc --disable-nls --disable-valgrind-tests
}
build_googletest() { local d; d=$(fetch googletest); cmake_dep "$d" -Dgtest_disable_pthreads=OFF; }
build_json() {
  local d; d=$(fetch nlohmann-json3); cmake_dep "$d" -DJSON_BuildTests=OFF -DJSON_Install=ON
}
build_httplib() {
  local d; d=$(fetch cpp-httplib)
  # Header-only: the control API speaks plain HTTP on loopback, so no TLS backend is compiled in.
  install -m 0644 "$d/httplib.h" "$prefix/include/httplib.h"
  cat >"$prefix/lib/pkgconfig/cpp-httplib.pc" <<EOF
prefix=$prefix
Name: cpp-httplib
Description: header-only HTTP server and client
Version: $(awk '$1 == "cpp-httplib" {print $2}' "$prefix/VERSIONS")
Cflags: -I\${prefix}/include
Libs: -lws2_32 -lcrypt32
EOF
}

build_all() {
  export PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" PKG_CONFIG_PATH=
  export CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib"
  step openssl build_openssl
  step gmp build_gmp
  step nettle build_nettle
  step libtasn1 build_libtasn1
  step gnutls build_gnutls
  step gnutls-static unmark_gnutls_imports
  step ngtcp2 build_ngtcp2
  step curl build_curl
  step libidn2 build_libidn2
  step googletest build_googletest
  step nlohmann-json build_json
  step cpp-httplib build_httplib
}

main() {
  enable_deb_src
  local key; key=$(cache_key)
  prefix=$cache/$key
  if [ -f "$prefix/.complete" ]; then echo "$prefix"; return; fi
  log "building the Windows libraries into $prefix (once per machine and source versions)"
  mkdir -p "$prefix/lib/pkgconfig" "$prefix/include"
  work=$prefix.work; rm -rf "$work"; mkdir -p "$work"
  local began; began=$(date +%s)
  build_all
  rm -rf "$work"
  touch "$prefix/.complete"
  log "done in $(( $(date +%s) - began )) s"
  echo "$prefix"
}

main "$@"
