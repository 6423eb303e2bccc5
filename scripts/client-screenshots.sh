#!/usr/bin/env bash
# Screenshots of the real desktop program for review: its window on an X server of its own
# (Xvfb) in each main state (off, connecting, online with two networks and members on every
# route label), in Russian and in English. The states come from a stand-in control interface
# (tests/client/state_server.cpp), since one machine cannot show every route label at once.
#
#   scripts/client-screenshots.sh [build dir] [output dir]     (as root: the client elevates
#                                                               itself otherwise)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
out=${2:-screenshots}
[ "$(id -u)" -eq 0 ] || { echo "client-screenshots: run as root" >&2; exit 1; }
nice -n 10 cmake --build "$build" --target client client_grab client_state_server >/dev/null
mkdir -p "$out"

work=$(mktemp -d /tmp/velmor-shots-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 900x700x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.err" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$work/display")"

# Ends the client processes of one run, named by the run's UI log.
stop_client() {
  local log=$1/local/Velmor/ui.log
  [ -f "$log" ] || return 0
  for pid in $(sed -n 's/.*launched pid=\([0-9]*\).*/\1/p' "$log"); do
    if grep -qa "$PWD/$build/cmd/client/client" "/proc/$pid/cmdline" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
    fi
  done
}

shoot() {
  local state=$1 language=$2 run="$work/$1-$2"
  mkdir -p "$run/data/Orvantis/device" "$run/local" "$run/runtime"
  chmod 700 "$run/runtime"
  cat >"$run/data/Orvantis/device/preferences.json" <<JSON
{"Language": "$language", "Name": "lab-pc", "Address": "vpn.example.net:7443", "LastIP": ""}
JSON
  "$build/tests/client/client_state_server" "$run/data" "$state" &
  local server=$!
  pids+=($server)
  for _ in $(seq 50); do [ -f "$run/data/Orvantis/device/control.json" ] && break; sleep 0.1; done
  ProgramData="$run/data" LOCALAPPDATA="$run/local" XDG_RUNTIME_DIR="$run/runtime" \
    "$build/cmd/client/client"
  local window=""
  for _ in $(seq 100); do
    window=$(xdotool search --onlyvisible --name '^Velmor VPN$' 2>/dev/null | head -1) || true
    [ -n "$window" ] && break
    sleep 0.1
  done
  [ -n "$window" ] || { echo "no window for $state/$language" >&2; stop_client "$run"; return 1; }
  xdotool mousemove 0 0  # no row under the pointer
  sleep 1.5                # a few refreshes of 250 ms
  XDG_RUNTIME_DIR="$run/runtime" \
    "$build/tests/client/client_grab" "$window" "$out/window-$state-$language.png"
  echo "$out/window-$state-$language.png"
  stop_client "$run"
  kill "$server" 2>/dev/null || true
  for _ in $(seq 50); do xdotool search --name '^Velmor VPN$' >/dev/null 2>&1 || break; sleep 0.1; done
}

for language in ru en; do
  for state in off connecting online; do
    shoot "$state" "$language"
  done
done
