#!/usr/bin/env bash
# Builds the system and runs the demo: the extension on the simulated OS, one JSON line for every
# observable event (log lines, verdicts, kill records).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build/default -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build/default forkgate-demo forkgate-extension >/dev/null
build/default/tools/forkgate-demo
