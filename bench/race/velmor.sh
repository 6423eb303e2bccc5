# shellcheck shell=bash disable=SC2034 # the RACE_ variables are read by bench/race.sh
# Velmor's two rows: the coordinator in the hub, an agent in alpha and one in bravo (each with
# its own adapter, as scripts/lib/netns.sh makes them), on one network. "direct" is protocol
# udp, where the peers find each other on the shared LAN; "relayed" is protocol tcp, where the
# agents have no peer socket and every packet goes through the coordinator. Between rows the
# agents keep running with the VPN turned off. Sourced by bench/race.sh after measure.sh.

RACE_AGENTS=()
RACE_COORDINATOR=
RACE_VELMOR_IP=()

# The one process with that command name in the namespace (the agents are started through a
# shell function, so $! is not theirs).
race_pid_in() {
  local ns=$1 comm=$2 pid
  for pid in $(ip netns pids "$ns"); do
    if [ "$(cat "/proc/$pid/comm" 2> /dev/null)" = "$comm" ]; then
      echo "$pid"
      return 0
    fi
  done
  return 1
}

race_state_number() {
  vl_ctl "$1" status --json 2> /dev/null | sed -n "s/^  \"$2\": \\([0-9]*\\),\$/\\1/p"
}

race_velmor_setup() {
  local password=race-password-1
  vl_coordinator || return 1
  vl_agent alpha
  vl_agent bravo
  RACE_VELMOR_IP=("$(vl_wait_online alpha)" "$(vl_wait_online bravo)")
  [ -n "${RACE_VELMOR_IP[0]}" ] && [ -n "${RACE_VELMOR_IP[1]}" ] || return 1
  vl_ctl alpha network create race --password-stdin <<< "$password" > /dev/null &&
    vl_ctl bravo network join race --password-stdin <<< "$password" > /dev/null || return 1
  vl_wait_member alpha race bravo && vl_wait_member bravo race alpha || return 1
  RACE_COORDINATOR=$(race_pid_in "$VL_HUB" coordinator) &&
    RACE_AGENTS=("$(race_pid_in "$VL_PREFIX-alpha" agent)" "$(race_pid_in "$VL_PREFIX-bravo" agent)")
}

# protocol: udp (direct) or tcp (relayed). A changed protocol restarts the engine.
race_velmor_start() {
  local protocol=$1 side direct
  for side in alpha bravo; do
    vl_ctl $side settings set --protocol "$protocol" > /dev/null && vl_ctl $side up > /dev/null ||
      return 1
  done
  # The address survives a restart of the engine; read it again all the same.
  RACE_VELMOR_IP=("$(vl_wait_online alpha)" "$(vl_wait_online bravo)")
  [ -n "${RACE_VELMOR_IP[0]}" ] && [ -n "${RACE_VELMOR_IP[1]}" ] || return 1
  vl_wait_member alpha race bravo && vl_wait_member bravo race alpha || return 1
  if [ "$protocol" = udp ]; then
    for _ in $(seq 150); do
      direct=0
      for side in alpha bravo; do
        [ "$(race_state_number $side DirectPeers)" = 1 ] && direct=$((direct + 1))
      done
      [ $direct = 2 ] && break
      sleep 0.2
    done
    if [ $direct != 2 ]; then
      echo "no direct path between the agents" >&2
      return 1
    fi
  fi
  # Direct, the coordinator's CPU shows that it carried nothing.
  RACE_RELAY=$RACE_COORDINATOR
  RACE_DAEMONS=("${RACE_AGENTS[@]}")
  RACE_DEVS=("$VL_ADAPTER" "$VL_ADAPTER")
  RACE_B_IP=${RACE_VELMOR_IP[1]}
}

race_velmor_stop() {
  local side
  for side in alpha bravo; do vl_ctl $side down > /dev/null 2>&1 || true; done
}
