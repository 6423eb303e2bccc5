#!/usr/bin/env bash
# The main job: builds the programs and runs the system end to end on this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh >/dev/null
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
if [ ! -x build/cmd/agent/agent ]; then
  echo "The agent is not runnable yet: only the foundation modules are built so far."
  exit 0
fi
exec build/cmd/agent/agent --help
