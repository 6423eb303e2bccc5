#!/usr/bin/env bash
# The product doing its job on one machine: a coordination server from a fresh deployment, two
# computers (agents in network namespaces of their own, each with its own virtual adapter), a
# network created on one and joined from the other, ping across the virtual LAN, and what
# velmorctl shows on both. Everything stops and is removed at the end, also after a failure or
# Ctrl-C. Needs root (namespaces and TUN interfaces).
#
#   scripts/demo.sh                    build in build/ and run
#   VELMOR_BUILD_DIR=DIR scripts/demo.sh   another build directory
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "demo.sh: run as root (it makes network namespaces and TUN interfaces)" >&2
  exit 1
fi

BIN=${VELMOR_BUILD_DIR:-build}
echo "== building in $BIN"
bash scripts/setup-deps.sh > /dev/null
cmake -S . -B "$BIN" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build "$BIN" -j "$(nproc)" --target coordinator agent velmorctl > /dev/null
BIN=$(cd "$BIN" && pwd)

# shellcheck source=lib/netns.sh
source scripts/lib/netns.sh
trap vl_end EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

vl_begin "velmor-demo-$$"

vl_say "coordinator: a new deployment, serving on $(vl_server) in namespace $VL_HUB"
vl_coordinator

vl_say "two computers, each in its own namespace with its own adapter $VL_ADAPTER"
vl_agent alpha
vl_agent bravo
alpha=$(vl_wait_online alpha)
bravo=$(vl_wait_online bravo)
echo "alpha is $alpha, bravo is $bravo"

vl_say "alpha creates the network \"demo\", bravo joins it"
password=demo-password-1
vl_ctl alpha network create demo --password-stdin <<< "$password"
vl_ctl bravo network join demo --password-stdin <<< "$password"
vl_wait_member alpha demo bravo
vl_wait_member bravo demo alpha

vl_say "ping across the virtual LAN: alpha -> bravo ($bravo)"
vl_in alpha ping -n -c 3 -i 0.2 "$bravo"
vl_say "ping across the virtual LAN: bravo -> alpha ($alpha)"
vl_in bravo ping -n -c 3 -i 0.2 "$alpha"

for name in alpha bravo; do
  vl_say "velmorctl status on $name"
  vl_ctl "$name" status
done

vl_say "stopping: agents, coordinator, namespaces, scratch folder"
vl_end
echo "done: nothing left behind"
