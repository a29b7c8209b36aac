#!/usr/bin/env bash
# Builds the system and runs the tour: examples/tour.json through the extension on the simulated
# OS, one readable line per observable event. Arguments, when given, go to forkgate-sim instead
# (scripts/demo.sh --text examples/kill-switch.json; without --text it prints JSON Lines).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh >/dev/null
cmake --preset default >/dev/null
ninja -C build/default forkgate-sim >/dev/null
if (($# == 0)); then
  set -- --text examples/tour.json
fi
build/default/tools/forkgate-sim "$@"
