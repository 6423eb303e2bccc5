# shellcheck shell=bash disable=SC2034 # race_fields is read by bench/race.sh
# What the race measures for one system, once its tunnel is up between the namespaces alpha and
# bravo: ping (idle tunnel), one iperf3 TCP stream each way, the CPU time its daemons spent while
# the streams ran, and the counters that show where packets were lost. Sourced by bench/race.sh
# after scripts/lib/netns.sh.
#
#   race_spawn NAME LOG CMD...    CMD in namespace NAME (alpha, bravo or hub), in the background;
#                                 its pid lands in RACE_SPAWNED and RACE_PIDS
#   race_stop_spawned             ends what race_spawn started, TERM first
#   race_wait_reach IP            until alpha reaches IP through the tunnel (30 s)
#   race_measure SYSTEM B_IP      one result line on stdout (see race_fields); needs RACE_DAEMONS
#                                 (the two endpoint daemons' pids), RACE_RELAY (the pid of the
#                                 system's process in the hub, coordinator or relay, or empty)
#                                 and RACE_DEVS (the tunnel device in alpha and in bravo)

RACE_SECONDS=${RACE_SECONDS:-10}
RACE_PINGS=${RACE_PINGS:-50}
RACE_PIDS=()
RACE_SPAWNED=
RACE_DAEMONS=()
RACE_RELAY=
RACE_DEVS=()
RACE_CLK_TCK=$(getconf CLK_TCK)

# The columns of a result line, in order. Throughput in Mbit/s, ping in ms, CPU in seconds per
# 10^9 bytes carried; drops and errors are counts over both streams and both namespaces.
race_fields="system a_to_b_mbps b_to_a_mbps ping_avg_ms ping_max_ms cpu_s_per_gb hub_cpu_s_per_gb retransmits tun_tx_dropped udp_rcvbuf_errors"

race_ns() {
  if [ "$1" = hub ]; then echo "$VL_HUB"; else echo "$VL_PREFIX-$1"; fi
}

# `ip netns exec` execs the command, so $! is the command's own pid (no shell in between).
race_spawn() {
  local name=$1 log=$2
  shift 2
  ip netns exec "$(race_ns "$name")" "$@" > "$log" 2>&1 &
  RACE_SPAWNED=$!
  RACE_PIDS+=("$RACE_SPAWNED")
}

# Waited for, so that its pid cannot be handed to another process before it is forgotten.
race_end() {
  local pid=$1 i rest=() p
  kill -TERM "$pid" 2> /dev/null || true
  for i in $(seq 50); do
    kill -0 "$pid" 2> /dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2> /dev/null || true
  wait "$pid" 2> /dev/null || true
  for p in "${RACE_PIDS[@]}"; do [ "$p" = "$pid" ] || rest+=("$p"); done
  RACE_PIDS=("${rest[@]}")
}

race_stop_spawned() {
  local pid
  for pid in "${RACE_PIDS[@]}"; do kill -TERM "$pid" 2> /dev/null || true; done
  while [ ${#RACE_PIDS[@]} -gt 0 ]; do race_end "${RACE_PIDS[0]}"; done
}

race_alive() {
  local pid
  for pid in "$@"; do kill -0 "$pid" 2> /dev/null || return 1; done
}

race_wait_reach() {
  local ip=$1 i
  for i in $(seq 60); do
    vl_in alpha ping -n -q -c 1 -W 1 "$ip" > /dev/null 2>&1 && return 0
    sleep 0.5
  done
  return 1
}

# utime + stime of the whole process (all its threads), in clock ticks. Fields after the
# command name, which may hold spaces and parentheses: state is the first, utime the 12th.
race_ticks() {
  local sum=0 pid stat
  for pid in "$@"; do
    stat=$(cat "/proc/$pid/stat") || return 1
    stat=${stat##*) }
    sum=$((sum + $(awk '{print $12 + $13}' <<< "$stat")))
  done
  echo "$sum"
}

# Counters summed over both namespaces: the tunnel devices' transmit drops (a daemon that reads
# its TUN too slowly) and UDP receive-buffer errors (a daemon that reads its socket too slowly).
race_drops() {
  local side dev=0 udp=0 i=0 v
  for side in alpha bravo; do
    v=$(vl_in "$side" cat "/sys/class/net/${RACE_DEVS[$i]}/statistics/tx_dropped" 2> /dev/null) || v=0
    dev=$((dev + v))
    # shellcheck disable=SC2016 # an awk program
    v=$(vl_in "$side" awk '/^Udp:/ { if (!n++) { for (i = 2; i <= NF; i++) if ($i == "RcvbufErrors") c = i } else print $c }' /proc/net/snmp)
    udp=$((udp + ${v:-0}))
    i=$((i + 1))
  done
  echo "$dev $udp"
}

# The end of an iperf3 -J report: bytes and bits per second the receiver saw, and the sender's
# retransmissions. Prints "bytes bps retransmits".
race_iperf_sums() {
  awk '
    /"sum_sent":/     { s = "sent" }
    /"sum_received":/ { s = "recv" }
    s != "" && /^[[:space:]]*}/ { s = "" }
    s == "recv" && /"bytes":/           { gsub(/[^0-9.eE+]/, "", $2); bytes = $2 }
    s == "recv" && /"bits_per_second":/ { gsub(/[^0-9.eE+]/, "", $2); bps = $2 }
    s == "sent" && /"retransmits":/     { gsub(/[^0-9]/, "", $2); retr = $2 }
    END { if (bytes == "") exit 1; printf "%s %s %s\n", bytes, bps, retr + 0 }
  '
}

# One stream of RACE_SECONDS from alpha to ip (or back with -R). Prints "bytes bps retransmits".
race_iperf() {
  local ip=$1 out
  shift
  out=$(vl_in alpha iperf3 -c "$ip" -t "$RACE_SECONDS" -J "$@" 2>&1) || {
    echo "iperf3 failed: $(tail -n 3 <<< "$out" | tr '\n' ' ')" >&2
    return 1
  }
  race_iperf_sums <<< "$out"
}

# Prints "avg max" in ms.
race_ping() {
  local ip=$1 out
  out=$(vl_in alpha ping -n -q -c "$RACE_PINGS" -i 0.1 -W 2 "$ip" 2>&1) || true
  sed -n 's|^rtt min/avg/max/mdev = [0-9.]*/\([0-9.]*\)/\([0-9.]*\)/.*|\1 \2|p' <<< "$out" | grep . ||
    { echo "ping failed: $(tail -n 2 <<< "$out" | tr '\n' ' ')" >&2; return 1; }
}

race_measure() {
  local system=$1 ip=$2 server ping fwd rev t0 t1 r0 r1 d0 d1
  race_spawn bravo "$RACE_WORK/iperf3-server.log" iperf3 -s -B "$ip"
  server=$RACE_SPAWNED
  sleep 0.5
  ping=$(race_ping "$ip") || { race_end "$server"; return 1; }

  d0=$(race_drops)
  t0=$(race_ticks "${RACE_DAEMONS[@]}") || return 1
  r0=0
  if [ -n "$RACE_RELAY" ]; then r0=$(race_ticks "$RACE_RELAY"); fi
  fwd=$(race_iperf "$ip") || { race_end "$server"; return 1; }
  rev=$(race_iperf "$ip" -R) || { race_end "$server"; return 1; }
  t1=$(race_ticks "${RACE_DAEMONS[@]}") || return 1
  r1=0
  if [ -n "$RACE_RELAY" ]; then r1=$(race_ticks "$RACE_RELAY"); fi
  d1=$(race_drops)
  race_end "$server"

  awk -v name="$system" -v ping="$ping" -v fwd="$fwd" -v rev="$rev" -v d0="$d0" -v d1="$d1" \
    -v cpu=$((t1 - t0)) -v relay=$((r1 - r0)) -v hasrelay="${RACE_RELAY:+1}" -v hz="$RACE_CLK_TCK" '
    BEGIN {
      split(ping, p, " "); split(fwd, f, " "); split(rev, r, " ")
      split(d0, a, " "); split(d1, b, " ")
      gb = (f[1] + r[1]) / 1e9
      printf "%s %.0f %.0f %.3f %.3f %.2f %s %d %d %d\n", name, f[2] / 1e6, r[2] / 1e6,
        p[1], p[2], cpu / hz / gb, hasrelay ? sprintf("%.2f", relay / hz / gb) : "-",
        f[3] + r[3], b[1] - a[1], b[2] - a[2]
    }'
}
