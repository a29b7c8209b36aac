#!/usr/bin/env bash
# Fails when an include crosses a layer. Arrows point one way:
#   tools/ -> Extension/ -> platform/include
# platform/sim and platform/linux implement platform/include and never see Extension/; the system
# never sees an implementation (sim/, forkgate_linux/, platform_core/). Inside Extension/ the
# subsystem folders stand in layers too, each seeing only the layers below it:
#   proxy/ -> direct/, filter/ -> identity/, control/ -> core/
#   scripts/check-layers.sh [ROOT]     (default: the repository this script belongs to)
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root"

violations=0

# Every quoted or bracketed include of the files below DIR whose path starts with one of the
# forbidden prefixes (an extended regular expression) is a violation.
forbid() {
  local dir=$1 forbidden=$2 why=$3
  shift 3
  [ -d "$dir" ] || return 0
  local hits
  hits=$(grep -rnE --include='*.h' --include='*.cpp' "$@" \
    "^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<]($forbidden)" "$dir" || true)
  if [ -n "$hits" ]; then
    printf 'layering: %s\n%s\n\n' "$why" "$hits" >&2
    violations=1
  fi
}

extension_layers='core/|identity/|proxy/|direct/|filter/|control/|ProviderClasses\.h'

# The process entry alone picks the real back end it runs on.
forbid Extension 'sim/|forkgate_linux/|platform_core/|tests/|tools/' \
  "Extension/ sees platform/include only, never an implementation of it" --exclude=main.cpp
forbid platform/include "sim/|forkgate_linux/|platform_core/|$extension_layers" \
  "platform/include sees nothing but itself"
forbid platform/core "sim/|forkgate_linux/|$extension_layers" \
  "platform/core sees the interfaces only"
forbid platform/sim "forkgate_linux/|$extension_layers" \
  "platform/sim implements the interfaces and never sees Extension/ or the Linux back end"
forbid platform/linux "sim/|$extension_layers" \
  "platform/linux implements the interfaces and never sees Extension/ or the simulated OS"

# A folder sees the layers below its own; within a layer the folders do not see each other.
forbid Extension/core 'identity/|control/|direct/|filter/|proxy/' \
  "Extension/core is the bottom layer and sees no other subsystem"
forbid Extension/identity 'control/|direct/|filter/|proxy/' \
  "Extension/identity sees core/ only"
forbid Extension/control 'identity/|direct/|filter/|proxy/' \
  "Extension/control sees core/ only"
forbid Extension/direct 'filter/|proxy/' \
  "Extension/direct sees core/, identity/ and control/, never the provider above it"
forbid Extension/filter 'direct/|proxy/' \
  "Extension/filter sees core/, identity/ and control/, never the proxy or its direct path"

if ((violations)); then
  echo "layering: includes cross a layer (see above)" >&2
  exit 1
fi
echo "layering: every include stays within its layer"
