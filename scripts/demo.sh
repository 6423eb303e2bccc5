#!/usr/bin/env bash
# The main job, end to end on this machine: a coordination server from a fresh deployment, the
# agent against it, and velmorctl to look at both. Everything lives in a temporary folder and
# stops at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh >/dev/null
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" >/dev/null

work=$(mktemp -d /tmp/velmor-demo-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port=$((20000 + RANDOM % 20000))
echo "== coordinator: a new deployment on 127.0.0.1:$port"
build/cmd/coordinator/coordinator init "$work/server" --listen "127.0.0.1:$port" >/dev/null
build/cmd/coordinator/coordinator directory sign "$work/server"
build/cmd/coordinator/coordinator serve "$work/server" &
pids+=($!)
sleep 1

# This computer's side: the deployment values the server printed, in a data root of its own.
export ProgramData="$work/programdata"
mkdir -p "$ProgramData/Orvantis"
install -m 0644 "$work/server/deployment.json" "$ProgramData/Orvantis/deployment.json"

echo "== velmorctl check-server: every carrier against the pinned certificate"
for protocol in tcp udp; do
  build/cmd/velmorctl/velmorctl check-server --server "127.0.0.1:$port" --protocol "$protocol"
done

echo "== agent: the service with its own data root"
build/cmd/agent/agent -data-root "$ProgramData" &
pids+=($!)
for _ in $(seq 50); do
  [ -f "$ProgramData/Orvantis/device/control.json" ] && break
  sleep 0.1
done
build/cmd/velmorctl/velmorctl settings set --server "127.0.0.1:$port" --name demo-pc >/dev/null || true
build/cmd/velmorctl/velmorctl up || true
sleep 1
build/cmd/velmorctl/velmorctl status
build/cmd/velmorctl/velmorctl down
echo "== done"
