# Velmor on one machine, for shell scripts: a coordinator and agents, each agent in a network
# namespace of its own with its own adapter, all joined by a bridge that lives in the
# coordinator's namespace. Nothing is made in the host's own namespace. Source it, set BIN to the
# build directory, call vl_begin, and vl_end removes everything (call it from an EXIT trap).
#
#   vl_begin PREFIX              scratch folder, hub namespace with the bridge
#   vl_coordinator               a fresh deployment served in the hub namespace
#   vl_agent NAME                namespace, cable, adapter, data root, settings; agent started
#   vl_ctl NAME ARGS...          velmorctl against that agent
#   vl_in NAME COMMAND...        any command in that agent's namespace
#   vl_wait_online NAME          until the agent is logged in; prints its virtual address
#   vl_end                       stops the programs, removes namespaces and the scratch folder
#
# The underlay is 172.30.0.0/24: the hub is .1, agents .11, .12 and so on.

VL_SUBNET=172.30.0
VL_PORT=7443
VL_ADAPTER=velmor0
VL_PIDS=()
VL_NAMESPACES=()
VL_NODES=0
VL_WORK=
VL_PREFIX=
VL_HUB=
VL_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

vl_say() { printf '\n== %s\n' "$*"; }

vl_begin() {
  VL_PREFIX=$1
  VL_WORK=$(mktemp -d "/tmp/$VL_PREFIX-XXXXXX")
  VL_HUB=$VL_PREFIX-hub
  ip netns add "$VL_HUB"
  VL_NAMESPACES+=("$VL_HUB")
  ip -n "$VL_HUB" link set lo up
  # A fixed hardware address: otherwise the bridge takes the lowest of its ports' addresses,
  # which changes as agents are cabled, and an agent that resolved the hub earlier would keep
  # sending to an address the hub no longer answers to.
  ip -n "$VL_HUB" link add br0 address 02:76:6d:00:00:01 type bridge
  ip -n "$VL_HUB" addr add "$VL_SUBNET.1/24" dev br0
  ip -n "$VL_HUB" link set br0 up
}

vl_server() { echo "$VL_SUBNET.1:$VL_PORT"; }

vl_coordinator() {
  local dir=$VL_WORK/server
  "$BIN/cmd/coordinator/coordinator" init "$dir" --listen "$(vl_server)" > /dev/null
  "$BIN/cmd/coordinator/coordinator" directory sign "$dir" > /dev/null
  ip netns exec "$VL_HUB" "$BIN/cmd/coordinator/coordinator" serve "$dir" \
    > "$dir.out" 2> "$dir.err" &
  VL_PIDS+=($!)
  local i
  for i in $(seq 300); do
    grep -q "serving on" "$dir.out" 2> /dev/null && return 0
    sleep 0.1
  done
  echo "the coordinator did not start:" >&2
  cat "$dir.err" >&2
  return 1
}

vl_root() { echo "$VL_WORK/$1"; }

vl_in() {
  local name=$1
  shift
  ip netns exec "$VL_PREFIX-$name" "$@"
}

vl_ctl() {
  local name=$1
  shift
  vl_in "$name" "$BIN/cmd/velmorctl/velmorctl" --data-root "$(vl_root "$name")" "$@"
}

# The installer's part (deployment values, the marked adapter and its first record), the
# user's settings, then the service itself.
vl_agent() {
  local name=$1 ns=$VL_PREFIX-$1 root
  root=$(vl_root "$name")
  VL_NODES=$((VL_NODES + 1))
  ip netns add "$ns"
  VL_NAMESPACES+=("$ns")
  ip -n "$ns" link set lo up
  ip -n "$VL_HUB" link add "p$VL_NODES" type veth peer name eth0 netns "$ns"
  ip -n "$VL_HUB" link set "p$VL_NODES" master br0 up
  ip -n "$ns" addr add "$VL_SUBNET.$((10 + VL_NODES))/24" dev eth0
  ip -n "$ns" link set eth0 up

  (umask 077 && mkdir -p "$root/Orvantis/device")
  install -m 0600 "$VL_WORK/server/deployment.json" "$root/Orvantis/deployment.json"
  vl_in "$name" "$VL_ROOT/packaging/velmor-adapter" create "$VL_ADAPTER" > /dev/null
  (umask 077 && printf '{"Interface":"%s","LastIP":""}' "$VL_ADAPTER" \
    > "$root/Orvantis/device/adapter.json")
  vl_ctl "$name" settings set --server "$(vl_server)" --name "$name" > /dev/null

  vl_in "$name" "$BIN/cmd/agent/agent" -data-root "$root" > "$root.log" 2>&1 &
  VL_PIDS+=($!)
}

# The first "IP" of the state is the agent's own (Self comes before Networks).
vl_wait_online() {
  local name=$1 state i
  for i in $(seq 600); do
    state=$(vl_ctl "$name" status --json 2> /dev/null) || state=
    if grep -q '"Connected": true' <<< "$state"; then
      sed -n 's/^    "IP": "\(.*\)",$/\1/p' <<< "$state" | head -n 1
      return 0
    fi
    sleep 0.2
  done
  echo "agent $name did not log in; its status and log:" >&2
  vl_ctl "$name" status >&2 || true
  tail -n 20 "$(vl_root "$name").log" >&2 || true
  return 1
}

# Until name holds network with member online (by name).
vl_wait_member() {
  local name=$1 network=$2 member=$3 i
  for i in $(seq 600); do
    if vl_ctl "$name" status --json 2> /dev/null |
      tr -d ' \n' | grep -q "\"Name\":\"$member\",\"IP\":\"[0-9.]*\",\"Role\":\"[a-z]*\",\"Online\":true"; then
      return 0
    fi
    sleep 0.2
  done
  echo "agent $name does not see $member online in $network" >&2
  return 1
}

vl_end() {
  local pid ns
  # Agents first (they take their adapters down), then the coordinator.
  for ((i = ${#VL_PIDS[@]} - 1; i >= 0; i--)); do
    kill -TERM "${VL_PIDS[$i]}" 2> /dev/null || true
  done
  for pid in "${VL_PIDS[@]}"; do
    for _ in $(seq 100); do
      kill -0 "$pid" 2> /dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2> /dev/null || true
    wait "$pid" 2> /dev/null || true
  done
  VL_PIDS=()
  # Anything still running in our namespaces was started by us.
  for ns in "${VL_NAMESPACES[@]}"; do
    for pid in $(ip netns pids "$ns" 2> /dev/null); do kill -KILL "$pid" 2> /dev/null || true; done
    ip netns del "$ns" 2> /dev/null || true
  done
  VL_NAMESPACES=()
  if [ -n "$VL_WORK" ]; then rm -rf "$VL_WORK"; fi
  VL_WORK=
}
