# What the end-to-end suites share, sourced by each of them after it has set CASES: the sandbox
# network, checks, starting the extension, and running one case by name.
# shellcheck shell=bash
e2e_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../support/sandbox/sandbox-network.sh
source "$e2e_here/../support/sandbox/sandbox-network.sh"

# Ends the case as skipped (77), with the reason.
skip() {
  echo "skipped: $*"
  exit 77
}

check() { sandbox_check "$@"; }
# Whether the command succeeds, as a check; returns its outcome, so that a case can stop where
# nothing is left to check.
check_true() {
  local what=$1
  shift
  if "$@"; then
    sandbox_check "$what" yes yes
  else
    sandbox_check "$what" yes no
    return 1
  fi
}

start_extension_with() {
  write_rules "$1"
  ext_start
  local reason
  if ! reason=$(ext_intercepts); then
    skip "forkgate-extension does not intercept here: $reason"
  fi
}

# What a failed case shows: the extension's log; a suite whose extension logs elsewhere
# redefines it.
failure_log() { ext_log; }

# run_case CASE TOOL...: `list` names the cases; otherwise the case runs in a sandbox of its own
# (root, and every tool named, or a skip with the reason), the extension's log shown on failure.
run_case() {
  local case_name=$1 tool
  shift
  if [[ $case_name == list ]]; then
    printf '%s\n' "${CASES[@]}"
    exit 0
  fi
  if ! printf '%s\n' "${CASES[@]}" | grep -qx -- "$case_name"; then
    echo "usage: $0 CASE (one of: ${CASES[*]})" >&2
    exit 64
  fi
  if [[ $EUID -ne 0 ]]; then
    skip "the end-to-end tests need root"
  fi
  for tool in jq socat dbus-daemon dbus-send setpriv unshare "$@"; do
    command -v "$tool" >/dev/null || skip "$tool is missing (scripts/install-deps.sh)"
  done
  trap sandbox_down EXIT
  trap 'exit 130' INT TERM
  # A send to an application whose session ended fails instead of ending the script.
  trap '' PIPE
  sandbox_up || exit 1
  echo "== $case_name"
  "case_$case_name"
  if ((${SANDBOX_FAILURES:-0})); then
    echo "--- extension log ---"
    failure_log | tail -60
    echo "$case_name: $SANDBOX_FAILURES checks failed"
    exit 1
  fi
  echo "$case_name: passed"
}
