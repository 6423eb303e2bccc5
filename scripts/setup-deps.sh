#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the benchmarks and the fuzzers need.
# Non-interactive and idempotent: packages already present are left alone.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang clang-format clang-tidy libclang-rt-14-dev
  # libraries
  libssl-dev libgnutls28-dev libngtcp2-dev libngtcp2-crypto-gnutls-dev libcpp-httplib-dev
  libcurl4-gnutls-dev nlohmann-json3-dev libsqlite3-dev libpq-dev libsystemd-dev libidn2-dev
  qt6-base-dev fonts-dejavu-core
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # tools the tests drive
  iproute2 nftables iputils-ping curl gnutls-bin openssl squid dante-server iperf3 xvfb trayer xdotool x11-utils procps
  # the names tests: dig for queries of their own, tcpdump to watch what leaves on the underlay,
  # a private bus for the stand-in of systemd-resolved
  dnsutils tcpdump dbus-daemon
  # the update host of the updater tests, and the trust store the updater checks against
  nginx-light ca-certificates
  # the database server that the coordinator's cluster tests start in a temporary folder
  postgresql-15
  # the Windows build: the cross compilers, Wine to run its suites, NSIS for its installer, and
  # what building its libraries from Debian's source packages takes (scripts/windows-deps.sh)
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools wine wine64 nsis
  dpkg-dev m4
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup-deps: all packages present"
  exit 0
fi

echo "setup-deps: installing ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"

# The proxy daemons, nginx and PostgreSQL are started by the tests themselves; keep the packaged
# services from holding their default ports.
for svc in squid danted nginx postgresql; do
  if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet "$svc" 2>/dev/null; then
    $SUDO systemctl stop "$svc" || true
    $SUDO systemctl disable "$svc" >/dev/null 2>&1 || true
  fi
done
echo "setup-deps: done"
