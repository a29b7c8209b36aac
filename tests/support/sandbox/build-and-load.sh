# Sourced, from the repository's top folder, by the programs that play in the sandbox on a fresh
# machine (scripts/sandbox.sh, bench/sandbox/path-bench.sh): checks for root, installs what is
# missing, builds the extension and the sandbox's programs, and loads sandbox-network.sh.
if [[ $EUID -ne 0 ]]; then
  echo "$(basename "$0"): run it as root (it makes network namespaces)" >&2
  exit 1
fi
scripts/install-deps.sh
cmake --preset default >/dev/null || exit 1
ninja -C build/default -j4 forkgate-extension sandbox-server vpn-forwarder sandbox-client || exit 1
export SANDBOX_BIN=$PWD/build/default/tests/support/sandbox
export FORKGATE_EXTENSION=$PWD/build/default/Extension/forkgate-extension
export FORKGATE_BUILD=$PWD/build/default
# shellcheck source=sandbox-network.sh
source tests/support/sandbox/sandbox-network.sh
