#!/usr/bin/env bash
# The install and run page's sequences, as written there, in a container whose systemd, journald
# and system bus are the distribution's own (see tests/support/sandbox/systemd-container.sh):
# from the source tree (cmake --install) and as the Debian package. Each: install, write the
# registration, start the unit, route one application `direct` with forkgatectl, read it back
# with `forkgatectl log` and journalctl, stop, uninstall; nothing is left.
#
#   install-tests.sh CASE      one case; `install-tests.sh list` names them
#
# The commands are the page's fenced `sh` blocks that follow a comment
# `<!-- install-test: NAME -->`, run one command at a time as root in the source tree, each block
# in one shell. The host user the page names (alice) exists in the container. They use the build tree the test command built (FORKGATE_BUILD, which must
# be the source tree's build/default the page names).
# Exit status: 0 passed, 1 failed, 77 skipped (as the systemd unit tests).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
readonly CASES=(readme_source_install readme_package_install)
# shellcheck source=e2e-cases.sh
source "$here/e2e-cases.sh"
# shellcheck source=../support/sandbox/systemd-container.sh
source "$here/../support/sandbox/systemd-container.sh"

readonly SOURCE=$(cd "$here/../.." && pwd)
readonly UNIT=forkgate-extension.service
readonly READY_LINE="Proxy started; the extension is ready"
readonly MAIL=com.example.mail

failure_log() {
  [[ -n $CONTAINER_PID ]] && in_container journalctl --no-pager -o short-precise -u "$UNIT"
}

# The block after the marker NAME in the README or a page of docs/; fails unless there is
# exactly one.
page_block() {
  local marker="<!-- install-test: $1 -->" pages=() page
  for page in "$SOURCE/README.md" "$SOURCE"/docs/*.md; do
    [[ -f $page ]] && grep -qxF -- "$marker" "$page" && pages+=("$page")
  done
  ((${#pages[@]} == 1)) || {
    echo "the marker '$marker' is in ${#pages[@]} pages, not one" >&2
    return 1
  }
  awk -v marker="$marker" '
    $0 == marker { armed = 1; next }
    armed && /^```sh$/ { inside = 1; armed = 0; next }
    inside && /^```$/ { exit }
    inside { print }' "${pages[0]}"
}

# The commands of a block, one per line: continued lines (a trailing \, | or &&) joined.
block_commands() {
  awk '{ line = line $0 } /(\\|\||&&)[[:space:]]*(#.*)?$/ && !/^[[:space:]]*#/ {
         sub(/[[:space:]]*#[^"]*$/, "", line); sub(/\\$/, "", line); line = line " "; next }
       { print line; line = "" }' <<<"$1"
}

# Runs one command of the page in the container, as root in the source tree, in a login-like
# environment; its output in $PAGE_OUTPUT.
page_run() {
  PAGE_OUTPUT=$(in_container env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root USER=root \
    LANG=C.UTF-8 TERM=dumb SYSTEMD_PAGER= \
    bash -c 'cd "$1" && eval "$2"' page "$SOURCE" "$1" 2>&1)
}

# Runs the block NAME in one shell, which stops at the first command that fails (a failed check).
run_block() {
  local block
  block=$(page_block "$1") || {
    check "the page has the block $1" yes no
    return 1
  }
  sed 's/^/  $ /' <<<"$block"
  if ! page_run $'set -eo pipefail\n'"$block"; then
    check "the block $1 runs" yes no
    sed 's/^/    /' <<<"$PAGE_OUTPUT" | tail -20
    return 1
  fi
}

# Every file in the container's write layers with its checksum, and every folder; the journal
# and the bookkeeping of systemd, dpkg and apt aside.
upper_listing() {
  local upper
  for upper in "${CONTAINER_UPPERS[@]}"; do
    (cd "$upper" && find . \( -path ./journal -o -path ./apt -o -path ./man -o -path ./systemd \
      -o -path ./debconf -o -path ./ldconfig -o -path ./dpkg/triggers -o -path ./dpkg/updates \
      -o -name dpkg.log -o -name alternatives.log -o -name '*-old' -o -name 'lock*' \) \
      -prune -o -printf "${upper##*/} %y %m %p\n" | sort)
  done
}

# What the install left: the layers' listing against the one before it, where a file that has the
# content of the machine's own (dpkg's status, rewritten) counts as not left.
left_over() {
  diff <(echo "$1") <(upper_listing) | sed -n 's/^> //p' | while read -r layer type _ path; do
    local lower=/${layer%-upper}
    lower=${lower//-//}
    [[ $type == f ]] && cmp -s "$CONTAINER_STATE/$layer/$path" "$lower/$path" && continue
    [[ $type == d && -d $lower/$path ]] && continue
    echo "$lower/${path#./}"
  done
}

forkgate_rules() { laptop_filter_rules | grep FORKGATE; }

# An application of the sandbox run in the container, whose processes alone the extension sees.
container_app() {
  local name=$1
  shift
  in_container timeout 120 setpriv --reuid="$NOBODY_UID" --regid="$NOBODY_GID" --clear-groups -- \
    "$SANDBOX_STATE/Applications/$name.app/Contents/MacOS/$name" "$@"
}

page_log_has_mail() { page_run "$1" && grep -q "$MAIL .*direct" <<<"$PAGE_OUTPUT"; }

# The sequence both cases share once installed: the unit runs, Mail goes direct, the log and the
# journal say so.
check_running_install() {
  check "the unit is active" active "$(in_container systemctl is-active "$UNIT")"
  local reason
  reason=$(in_container journalctl --no-pager -o cat -u "$UNIT" | grep -m1 -F "intercepting traffic is")
  [[ -z $reason ]] || skip "forkgate-extension does not intercept here: $reason"
  check "systemd-analyze verify finds nothing to say about the installed units" "" \
    "$(in_container systemd-analyze verify "/usr/lib/systemd/system/$UNIT" \
      forkgatectl-vpn-watch@wg0.service 2>&1)"
  check "the bus policy is where the system bus reads it" yes \
    "$(in_container test -f /usr/share/dbus-1/system.d/io.veltrow.Forkgate.conf && echo yes)"
  check "the host user may send the signal, by uid" 1 "$(in_container grep -c \
    "<policy user=\"$(in_container id -u alice)\">" /etc/dbus-1/system.d/io.veltrow.Forkgate.host-user.conf)"
  check "the manual pages are installed" yes \
    "$(in_container man -w forkgatectl forkgate-extension >/dev/null 2>&1 && echo yes)"

  local block commands
  block=$(page_block use) || {
    check "the page has the block use" yes no
    return 1
  }
  mapfile -t commands < <(block_commands "$block")
  check "the block use is a rule, the log and the journal" 3 "${#commands[@]}"
  ((${#commands[@]} == 3)) || return 1
  echo "  \$ ${commands[0]}"
  check_true "\`${commands[0]}\` succeeds on the distribution's bus" page_run "${commands[0]}" ||
    echo "$PAGE_OUTPUT"
  check "Mail's new connection goes direct" "$PHYS4" \
    "$(field path "$(container_app Mail whoami "$SERVER4" 80)")"
  echo "  \$ ${commands[1]}"
  # The extension writes its activity log a moment after the flow.
  sandbox_wait_until 5 page_log_has_mail "${commands[1]}"
  check_true "\`${commands[1]}\` succeeds" page_run "${commands[1]}"
  check "the log shows Mail's flow direct" 1 \
    "$(grep -c "$MAIL .*direct.*$SERVER4" <<<"$PAGE_OUTPUT")"
  echo "$PAGE_OUTPUT" | sed 's/^/    /' | tail -3
  echo "  \$ ${commands[2]}"
  check_true "\`${commands[2]}\` succeeds" page_run "${commands[2]}"
  check "the journal has the extension's readiness" 1 "$(grep -cF "$READY_LINE" <<<"$PAGE_OUTPUT")"
  check_true "the journal has Mail's flow" grep -qF "$MAIL" <<<"$PAGE_OUTPUT"
}

check_nothing_left() {
  local before=$1
  check "the unit is stopped" inactive "$(in_container systemctl is-active "$UNIT")"
  check "the unit's file is gone" no \
    "$(in_container test -e "/usr/lib/systemd/system/$UNIT" && echo yes || echo no)"
  check "no rule of the extension is left in the laptop" 0 "$(forkgate_rules | grep -c .)"
  check "nothing is left on the machine" "" "$(left_over "$before")"
}

start_bare_container() {
  local reason build
  reason=$(container_missing) && skip "no container here: $reason"
  build=$(cd "${FORKGATE_BUILD:?FORKGATE_BUILD names the build folder}" && pwd)
  [[ $build == "$SOURCE/build/default" ]] ||
    skip "the page builds in build/default; the build folder here is $build"
  # The applications' bundles at their paths, where the extension reads who they are.
  container_up_bare "$SOURCE" "$SANDBOX_STATE/Applications" || return 1
  in_container useradd --system --no-create-home --shell /usr/sbin/nologin alice
}

case_readme_source_install() {
  check_true "systemd and the bus came up in the container" start_bare_container || return
  local before
  before=$(upper_listing)
  run_block install-from-source || return
  check_running_install
  run_block uninstall-from-source || return
  check_nothing_left "$before"
}

case_readme_package_install() {
  check_true "systemd and the bus came up in the container" start_bare_container || return
  # apt takes no Recommends here (the machine may lack bash-completion, and the container has no
  # network to fetch it), and is answered yes where it asks the person.
  in_container sh -c 'printf "APT::Install-Recommends \"false\";\nAPT::Get::Assume-Yes \"true\";\n" \
    >/etc/apt/apt.conf.d/99forkgate-test'
  # A machine image's policy-rc.d (which refuses every service action to packages) is not a
  # Debian machine's.
  in_container rm -f /usr/sbin/policy-rc.d
  local before
  before=$(upper_listing)
  run_block install-package || return
  check_running_install
  run_block purge-package || return
  check_nothing_left "$before"
}

run_case "${1:-}" nsenter pivot_root systemd systemctl journalctl cmake cpack dpkg apt-get
