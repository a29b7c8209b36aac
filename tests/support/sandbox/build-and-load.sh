# Sourced, from the repository's top folder, by the programs that play in the sandbox on a fresh
# machine (scripts/sandbox.sh, bench/sandbox/path-bench.sh): checks for root, installs what is
# missing, builds the extension, forkgatectl and the sandbox's programs, and loads
# sandbox-network.sh. Under ctest, whose build is done (FORKGATE_BUILD names it), that build's
# programs are used as they are.
if [[ $EUID -ne 0 ]]; then
  echo "$(basename "$0"): run it as root (it makes network namespaces)" >&2
  exit 1
fi
if [[ -n ${FORKGATE_BUILD:-} ]]; then
  build=$FORKGATE_BUILD
else
  echo "$(basename "$0"): installing what is missing and building (the first time takes minutes)"
  scripts/install-deps.sh || exit 1
  cmake --preset default >/dev/null || exit 1
  ninja -C build/default -j4 forkgate-extension forkgatectl sandbox-server vpn-forwarder \
    sandbox-client || exit 1
  build=$PWD/build/default
fi
export SANDBOX_BIN=$build/tests/support/sandbox
export FORKGATE_EXTENSION=$build/Extension/forkgate-extension
export FORKGATECTL=$build/tools/forkgatectl
export FORKGATE_BUILD=$build
# shellcheck source=sandbox-network.sh
source tests/support/sandbox/sandbox-network.sh
