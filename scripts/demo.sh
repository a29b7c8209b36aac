#!/usr/bin/env bash
# Builds the system and runs the tour: examples/tour.json through the extension on the simulated
# OS, one readable line per observable event, with the values the system log keeps private shown
# (this is the user's own what-if run). Arguments, when given, go to forkgate-sim instead
# (scripts/demo.sh --text examples/kill-switch.json; without --text it prints JSON Lines).
set -euo pipefail
cd "$(dirname "$0")/.."

# Said on standard error, so that what the tour prints stays its own.
echo "demo: installing what is missing and building forkgate-sim (the first time takes a minute or two)" >&2
scripts/install-deps.sh >&2
cmake --preset default >/dev/null
ninja -C build/default forkgate-sim >&2
if (($# == 0)); then
  set -- --text --show-private examples/tour.json
fi
build/default/tools/forkgate-sim "$@"
