#!/usr/bin/env bash
# The Debian package of the build tree, made by cpack into a scratch folder, has nothing lintian
# would report (pedantic tags included).
#   lintian.sh BUILD WORK
set -uo pipefail
build=$1 work=$2
rm -rf "$work"
trap 'rm -rf "$work"' EXIT
(cd "$build" && cpack -G DEB -B "$work" >"$work.log" 2>&1) || {
  cat "$work.log"
  exit 1
}
rm -f "$work.log"
packages=("$work"/*.deb)
[[ -f ${packages[0]} ]] || {
  echo "cpack made no package"
  exit 1
}
findings=$(lintian --pedantic "${packages[@]}" 2>&1 | grep -v '^running with root privileges')
[[ -z $findings ]] || {
  echo "$findings"
  exit 1
}
echo "lintian: nothing to report on ${packages[*]##*/}"
