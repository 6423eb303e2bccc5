# shellcheck shell=bash disable=SC2034 # the RACE_ variables are read by bench/race.sh
# The other virtual LANs of the race, each run as its Debian package ships it, configured only
# as its manual pages and packaged documentation describe, on the same namespaces as Velmor:
# alpha (172.30.0.11) and bravo (172.30.0.12) on the hub's bridge, the hub (172.30.0.1) for a
# relay. Sourced by bench/race.sh after measure.sh.
#
# race_peer_start_NAME brings the tunnel up and sets RACE_DAEMONS (the daemons at both ends),
# RACE_RELAY, RACE_DEVS and RACE_B_IP (bravo's address inside the tunnel); race_peer_stop ends
# it. Every tunnel uses an inner MTU of 1360 bytes, the MTU of Velmor's adapter, so that all
# systems carry the same packets; each peer gets a subnet of its own.

RACE_MTU=1360
RACE_A_UNDER=172.30.0.11
RACE_B_UNDER=172.30.0.12
RACE_HUB_UNDER=172.30.0.1

# The command each row needs, to tell "not installed" apart from a failure.
race_peer_tool() {
  case $1 in
    fastd) echo fastd ;;
    nebula | nebula-relay) echo nebula ;;
    openvpn) echo openvpn ;;
    wireguard-go) echo wireguard-go ;;
    tinc) echo tincd ;;
  esac
}

race_peer_installed() {
  command -v "$(race_peer_tool "$1")" > /dev/null 2>&1 &&
    { [ "$1" != wireguard-go ] || command -v wg > /dev/null 2>&1; }
}

race_peer_stop() {
  race_stop_spawned
  vl_in alpha ip route del blackhole "$RACE_B_UNDER/32" 2> /dev/null || true
  vl_in bravo ip route del blackhole "$RACE_A_UNDER/32" 2> /dev/null || true
  rm -f "/var/run/wireguard/$RACE_WG_A.sock" "/var/run/wireguard/$RACE_WG_B.sock"
}

race_link_up() {
  local side=$1 dev=$2 addr=$3
  vl_in "$side" ip addr add "$addr" dev "$dev" &&
    vl_in "$side" ip link set "$dev" mtu "$RACE_MTU" up
}

# Until the daemon has made its interface (it may still be negotiating).
race_wait_dev() {
  local side=$1 dev=$2 i
  for i in $(seq 100); do
    vl_in "$side" ip link show "$dev" > /dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "no interface $dev in $side" >&2
  return 1
}

# fastd(1): one peer each, TUN mode, the AES-128-GCM method.
race_peer_start_fastd() {
  local dir=$RACE_WORK/fastd side peer keys addr under peer_under
  rm -rf "$dir" && mkdir -p "$dir"
  for side in alpha bravo; do
    keys=$(fastd --generate-key 2> /dev/null)
    sed -n 's/^Secret: //p' <<< "$keys" > "$dir/$side.secret"
    sed -n 's/^Public: //p' <<< "$keys" > "$dir/$side.public"
  done
  for side in alpha bravo; do
    if [ $side = alpha ]; then
      peer=bravo addr=10.211.0.1/24 under=$RACE_A_UNDER peer_under=$RACE_B_UNDER
    else
      peer=alpha addr=10.211.0.2/24 under=$RACE_B_UNDER peer_under=$RACE_A_UNDER
    fi
    cat > "$dir/$side.conf" << EOF
mode tun;
interface "rfastd";
method "aes128-gcm";
bind $under:10000;
mtu $RACE_MTU;
secret "$(cat "$dir/$side.secret")";
on up "ip addr add $addr dev \$INTERFACE && ip link set \$INTERFACE up";
peer "$peer" {
  key "$(cat "$dir/$peer.public")";
  remote $peer_under:10000;
}
EOF
    race_spawn $side "$dir/$side.log" fastd --config "$dir/$side.conf"
    RACE_DAEMONS+=("$RACE_SPAWNED")
  done
  RACE_DEVS=(rfastd rfastd)
  RACE_B_IP=10.211.0.2
}

# nebula(1) and the example configuration it ships: a lighthouse in the hub, which is also the
# relay that both ends name; relayed adds blackhole routes between alpha and bravo, so that the
# relay is the only way. Only the underlay addresses are advertised.
race_nebula() {
  local relayed=$1 dir=$RACE_WORK/nebula-$1 side ip lighthouse
  rm -rf "$dir" && mkdir -p "$dir"
  (cd "$dir" && nebula-cert ca -name race -duration 24h > /dev/null &&
    nebula-cert sign -name hub -ip 10.212.0.254/24 -out-crt hub.crt -out-key hub.key &&
    nebula-cert sign -name alpha -ip 10.212.0.1/24 -out-crt alpha.crt -out-key alpha.key &&
    nebula-cert sign -name bravo -ip 10.212.0.2/24 -out-crt bravo.crt -out-key bravo.key) || return 1
  for side in hub alpha bravo; do
    case $side in
      hub) ip=$RACE_HUB_UNDER lighthouse=true ;;
      alpha) ip=$RACE_A_UNDER lighthouse=false ;;
      bravo) ip=$RACE_B_UNDER lighthouse=false ;;
    esac
    {
      cat << EOF
pki:
  ca: $dir/ca.crt
  cert: $dir/$side.crt
  key: $dir/$side.key
static_host_map:
  "10.212.0.254": ["$RACE_HUB_UNDER:4242"]
lighthouse:
  am_lighthouse: $lighthouse
  interval: 60
EOF
      if [ $side = hub ]; then
        printf '  hosts: []\n'
      else
        printf '  hosts: ["10.212.0.254"]\n'
      fi
      cat << EOF
  local_allow_list:
    "172.30.0.0/24": true
listen:
  host: $ip
  port: 4242
punchy:
  punch: true
cipher: aes
relay:
EOF
      if [ $side = hub ]; then
        printf '  am_relay: true\n  use_relays: false\n'
      else
        printf '  relays: ["10.212.0.254"]\n  am_relay: false\n  use_relays: true\n'
      fi
      cat << EOF
tun:
  disabled: $lighthouse
  dev: rnebula
  mtu: $RACE_MTU
logging:
  level: warning
firewall:
  outbound:
    - port: any
      proto: any
      host: any
  inbound:
    - port: any
      proto: any
      host: any
EOF
    } > "$dir/$side.yml"
  done
  if [ "$relayed" = 1 ]; then
    vl_in alpha ip route add blackhole "$RACE_B_UNDER/32" &&
      vl_in bravo ip route add blackhole "$RACE_A_UNDER/32" || return 1
  fi
  # Direct, the lighthouse's CPU shows that it relayed nothing.
  race_spawn hub "$dir/hub.log" nebula -config "$dir/hub.yml"
  RACE_RELAY=$RACE_SPAWNED
  for side in alpha bravo; do
    race_spawn $side "$dir/$side.log" nebula -config "$dir/$side.yml"
    RACE_DAEMONS+=("$RACE_SPAWNED")
  done
  RACE_DEVS=(rnebula rnebula)
  RACE_B_IP=10.212.0.2
}

race_peer_start_nebula() { race_nebula 0; }
race_peer_start_nebula-relay() { race_nebula 1; }

# openvpn(8) in its default point-to-point mode over UDP with TLS (the static-key mode is
# deprecated); the data channel negotiates AES-256-GCM. Data channel offload is off, as it would
# move the data path into a kernel module and this race compares programs.
race_peer_start_openvpn() {
  local dir=$RACE_WORK/openvpn side role here there addr peer_addr
  rm -rf "$dir" && mkdir -p "$dir"
  (cd "$dir" &&
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
      -subj /CN=race-ca -keyout ca.key -out ca.crt &&
    for side in alpha bravo; do
      openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$side" \
        -keyout $side.key -out $side.csr &&
        openssl x509 -req -in $side.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 1 \
          -out $side.crt || exit 1
    done) > "$dir/pki.log" 2>&1 || { cat "$dir/pki.log" >&2; return 1; }
  for side in alpha bravo; do
    if [ $side = alpha ]; then
      role=--tls-client here=$RACE_A_UNDER there=$RACE_B_UNDER addr=10.213.0.1 peer_addr=10.213.0.2
    else
      role="--tls-server --dh none" here=$RACE_B_UNDER there=$RACE_A_UNDER addr=10.213.0.2 peer_addr=10.213.0.1
    fi
    # shellcheck disable=SC2086 # role is two options for the server
    race_spawn $side "$dir/$side.log" openvpn --dev rovpn --dev-type tun --proto udp \
      --local "$here" --lport 1194 --remote "$there" 1194 --ifconfig "$addr" "$peer_addr" \
      $role --ca "$dir/ca.crt" --cert "$dir/$side.crt" --key "$dir/$side.key" \
      --tun-mtu "$RACE_MTU" --disable-dco --verb 3
    RACE_DAEMONS+=("$RACE_SPAWNED")
  done
  RACE_DEVS=(rovpn rovpn)
  RACE_B_IP=10.213.0.2
}

# wireguard-go's README and wg(8): the interface comes from wireguard-go, the keys and the peer
# from wg. The two ends live in different namespaces but share /var/run/wireguard, where each
# interface has its control socket: hence names of their own.
RACE_WG_A=rwga$$
RACE_WG_B=rwgb$$
race_peer_start_wireguard-go() {
  local dir=$RACE_WORK/wireguard side dev peer addr peer_addr peer_under
  rm -rf "$dir" && mkdir -p "$dir"
  for side in alpha bravo; do
    (umask 077 && wg genkey > "$dir/$side.key") && wg pubkey < "$dir/$side.key" > "$dir/$side.pub" ||
      return 1
  done
  for side in alpha bravo; do
    if [ $side = alpha ]; then
      dev=$RACE_WG_A peer=bravo addr=10.214.0.1/24 peer_addr=10.214.0.2/32 peer_under=$RACE_B_UNDER
    else
      dev=$RACE_WG_B peer=alpha addr=10.214.0.2/24 peer_addr=10.214.0.1/32 peer_under=$RACE_A_UNDER
    fi
    race_spawn $side "$dir/$side.log" wireguard-go -f "$dev"
    RACE_DAEMONS+=("$RACE_SPAWNED")
    for _ in $(seq 100); do
      [ -S "/var/run/wireguard/$dev.sock" ] && break
      sleep 0.1
    done
    vl_in $side wg set "$dev" listen-port 51820 private-key "$dir/$side.key" \
      peer "$(cat "$dir/$peer.pub")" endpoint "$peer_under:51820" allowed-ips "$peer_addr" &&
      race_link_up $side "$dev" "$addr" || return 1
  done
  RACE_DEVS=("$RACE_WG_A" "$RACE_WG_B")
  RACE_B_IP=10.214.0.2
}

# tinc.conf(5): router mode, alpha connects to bravo, default cipher and digest
# (AES-256-CBC, SHA-256); the interface is addressed by tinc-up.
race_peer_start_tinc() {
  local dir=$RACE_WORK/tinc side addr under
  rm -rf "$dir"
  for side in alpha bravo; do
    mkdir -p "$dir/$side/hosts"
    if [ $side = alpha ]; then addr=10.215.0.1 under=$RACE_A_UNDER; else addr=10.215.0.2 under=$RACE_B_UNDER; fi
    {
      echo "Name = $side"
      echo "Interface = rtinc"
      echo "AddressFamily = ipv4"
      echo "BindToAddress = $under"
      [ $side = alpha ] && echo "ConnectTo = bravo"
    } > "$dir/$side/tinc.conf"
    printf 'Address = %s\nSubnet = %s/32\n' "$under" "$addr" > "$dir/$side/hosts/$side"
    # shellcheck disable=SC2016 # $INTERFACE is tinc's, for the script
    printf '#!/bin/sh\nip addr add %s/24 dev "$INTERFACE" && ip link set "$INTERFACE" mtu %s up\n' \
      "$addr" "$RACE_MTU" > "$dir/$side/tinc-up"
    chmod 755 "$dir/$side/tinc-up"
    tincd -c "$dir/$side" -K 2048 < /dev/null > "$dir/$side.keygen.log" 2>&1 || {
      cat "$dir/$side.keygen.log" >&2
      return 1
    }
  done
  cp "$dir/alpha/hosts/alpha" "$dir/bravo/hosts/alpha"
  cp "$dir/bravo/hosts/bravo" "$dir/alpha/hosts/bravo"
  for side in alpha bravo; do
    race_spawn $side "$dir/$side.out" tincd -c "$dir/$side" -D --pidfile="$dir/$side.pid" \
      --logfile="$dir/$side.log"
    RACE_DAEMONS+=("$RACE_SPAWNED")
  done
  RACE_DEVS=(rtinc rtinc)
  RACE_B_IP=10.215.0.2
}
