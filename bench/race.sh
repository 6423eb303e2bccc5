#!/usr/bin/env bash
# The race: Velmor against the other virtual LANs packaged in Debian, on one machine, in one run.
# Two network namespaces, alpha and bravo, cabled to a bridge in a third (the hub, which also
# holds the coordinator and any relay). For each system in turn: its tunnel between alpha and
# bravo, ping 50 times over the idle tunnel, one iperf3 TCP stream for 10 s from alpha to bravo
# and one back, and the CPU time that its two daemons spent while the streams ran, per GB
# carried. Then one table of medians with the ratios that the speed goals are stated in.
#
# Rows: Velmor direct (protocol udp) and relayed (protocol tcp, every packet through the
# coordinator); fastd (aes128-gcm), nebula direct and through a nebula relay, OpenVPN
# point-to-point, wireguard-go and tinc, each when installed. Needs root; never runs in CI.
# Everything it makes (namespaces, interfaces, processes, scratch files) goes at the end, also
# after a failure or Ctrl-C.
#
#   bench/race.sh                      one run of every installed system
#   bench/race.sh --runs 3             medians of three runs (the systems take turns)
#   bench/race.sh --install-peers      first install the other systems with apt-get
#   bench/race.sh --only velmor-direct,fastd     some rows only
#   bench/race.sh --out FILE           also keep the result lines in FILE
#   VELMOR_BUILD_DIR=DIR bench/race.sh             another build directory (default build-release)
set -euo pipefail
caller_dir=$PWD
cd "$(dirname "$0")/.."

RACE_SYSTEMS="velmor-direct velmor-relayed fastd nebula nebula-relay openvpn wireguard-go tinc"
RACE_PEER_PACKAGES="fastd nebula openvpn wireguard-go wireguard-tools tinc"

usage() {
  sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'
  exit "${1:-0}"
}

runs=1 install=0 only=$RACE_SYSTEMS out=
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=${2:?}; shift 2 ;;
    --install-peers) install=1; shift ;;
    --only) only=${2:?}; only=${only//,/ }; shift 2 ;;
    --out) out=${2:?}; [[ $out == /* ]] || out=$caller_dir/$out; shift 2 ;;
    -h | --help) usage 0 ;;
    *) echo "race.sh: unknown option $1" >&2; usage 2 >&2 ;;
  esac
done
case $runs in '' | *[!0-9]* | 0) echo "race.sh: --runs takes a number of runs" >&2; exit 2 ;; esac
for s in $only; do
  [[ " $RACE_SYSTEMS " == *" $s "* ]] || { echo "race.sh: no system $s ($RACE_SYSTEMS)" >&2; exit 2; }
done

if [ "$(id -u)" -ne 0 ]; then
  echo "race.sh: run as root (it makes network namespaces and TUN interfaces)" >&2
  exit 1
fi
for tool in iperf3 ping ip awk; do
  command -v $tool > /dev/null || { echo "race.sh: $tool is missing (scripts/setup-deps.sh)" >&2; exit 1; }
done

if [ $install = 1 ]; then
  echo "== installing the other systems: $RACE_PEER_PACKAGES"
  # shellcheck disable=SC2086 # a list of package names
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    $RACE_PEER_PACKAGES > /dev/null
fi

# The agents make the namespaces alpha and bravo, so Velmor is built and started for any row.
BIN=${VELMOR_BUILD_DIR:-build-release}
echo "== building coordinator, agent and velmorctl (Release) in $BIN"
build_log=$(mktemp)
if ! { nice -n 10 cmake -S . -B "$BIN" -G Ninja -DCMAKE_BUILD_TYPE=Release &&
  nice -n 10 cmake --build "$BIN" --target coordinator agent velmorctl; } > "$build_log" 2>&1; then
  tail -n 40 "$build_log" >&2
  rm -f "$build_log"
  exit 1
fi
rm -f "$build_log"
BIN=$(cd "$BIN" && pwd)

# shellcheck source-path=SCRIPTDIR/..
source scripts/lib/netns.sh
source bench/race/measure.sh
source bench/race/velmor.sh
source bench/race/peers.sh

race_cleanup() {
  race_peer_stop 2> /dev/null || true
  vl_end
}
trap race_cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

RACE_LOAD_BEFORE=$(uptime)
vl_begin "velmor-race-$$"
RACE_WORK=$VL_WORK/race
mkdir -p "$RACE_WORK"
results=$VL_WORK/results
: > "$results"
echo "== coordinator in $VL_HUB, agents in $VL_PREFIX-alpha and $VL_PREFIX-bravo"
race_velmor_setup || { echo "race.sh: Velmor did not come up" >&2; exit 1; }

for s in $only; do
  case $s in velmor-*) ;; *) race_peer_installed "$s" || echo "$s missing" >> "$results" ;; esac
done

race_fail() {
  local run=$1 system=$2 why=$3
  echo "$run $system FAIL $why" >> "$results"
  echo "   $system: FAILED ($why)"
}

race_row() {
  local run=$1 system=$2 line
  RACE_DAEMONS=() RACE_RELAY='' RACE_DEVS=() RACE_B_IP=
  case $system in
    velmor-direct) race_velmor_start udp ;;
    velmor-relayed) race_velmor_start tcp ;;
    *) race_peer_start_"$system" ;;
  esac || { race_fail "$run" "$system" "did not start"; return 0; }
  if ! race_wait_reach "$RACE_B_IP"; then
    race_fail "$run" "$system" "bravo not reachable through the tunnel"
  elif ! race_alive "${RACE_DAEMONS[@]}"; then
    race_fail "$run" "$system" "a daemon ended"
  elif line=$(race_measure "$system" "$RACE_B_IP"); then
    echo "$run $line" >> "$results"
    echo "   $line"
  else
    race_fail "$run" "$system" "measurement failed"
  fi
}

race_stop_row() {
  case $1 in
    velmor-*) race_velmor_stop ;;
    *) race_peer_stop ;;
  esac
}

echo "== $runs run(s); each line: $race_fields"
for run in $(seq "$runs"); do
  echo "== run $run of $runs ($(uptime | sed 's/.*load/load/'))"
  for s in $only; do
    case $s in velmor-*) ;; *) race_peer_installed "$s" || continue ;; esac
    race_row "$run" "$s"
    race_stop_row "$s"
  done
done
RACE_LOAD_AFTER=$(uptime)

echo
echo "Medians of $runs run(s) of bench/race.sh, $(nproc) cores, kernel $(uname -r)."
echo "Load before: ${RACE_LOAD_BEFORE#*load average: }; after: ${RACE_LOAD_AFTER#*load average: }."
echo
awk -f bench/race/table.awk "$results"
if [ -n "$out" ]; then cp "$results" "$out"; fi
