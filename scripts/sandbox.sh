#!/usr/bin/env bash
# The story of the extension on real Linux, in the sandbox network (tests/support/sandbox): as
# root on Debian 12, it installs and builds what it needs, brings the sandbox up, starts
# forkgate-extension inside the sandbox's laptop, and plays the day of a laptop with three test
# applications, the rules set and the questions asked with forkgatectl as a user would: Mail
# routed direct, a browser (with a helper it starts) through the VPN, a blocked torrent client,
# the VPN dropping under the "block" fallback and coming back, and a rule change that sends Mail
# back to the VPN. Each step says what the application did, which path the flow took as the WAN's
# server saw it, and the extension's log lines of that step. Then everything is taken down, also
# when the story is interrupted.
#
#   scripts/sandbox.sh           the story
#   scripts/sandbox.sh --shell   the sandbox with the extension running and a shell in the laptop
#                                (sandbox-help there lists its commands); leaving it takes the
#                                sandbox down. Without a terminal it reads its commands from
#                                standard input.
set -uo pipefail
cd "$(dirname "$0")/.."
usage="usage: scripts/sandbox.sh [--shell]"
mode=story
case ${1:-} in
  "") ;;
  --shell) mode=shell ;;
  -h | --help)
    echo "$usage"
    exit 0
    ;;
  *)
    echo "$usage" >&2
    exit 2
    ;;
esac
source tests/support/sandbox/build-and-load.sh
source tests/support/sandbox/sandbox-shell.sh

bold=$(tput bold 2>/dev/null || true)
plain=$(tput sgr0 2>/dev/null || true)
step_number=0
step_mark=0

# A step begins: its title, and the extension's log is read from here.
step() {
  step_number=$((step_number + 1))
  printf '\n%s%d. %s%s\n' "$bold" "$step_number" "$*" "$plain"
  step_mark=$(cat "$EXT_LOG" 2>/dev/null | wc -l)
}

# What the extension logged since the step began.
step_log() {
  sleep 0.3
  local lines
  lines=$(tail -n +"$((step_mark + 1))" "$EXT_LOG" 2>/dev/null | sed -n 's/^[0-9]\{4\}-[0-9-]* //p')
  if [[ -n $lines ]]; then
    echo "   extension:"
    sed 's/^/     /' <<<"$lines"
  else
    echo "   extension: (nothing logged)"
  fi
  step_mark=$(wc -l <"$EXT_LOG")
}

# Which path an address the server saw stands for.
path_of() {
  case $1 in
    "$PHYS4" | "$PHYS6") echo "the physical link (direct)" ;;
    "$VPN4" | "$VPN6") echo "the VPN" ;;
    *) echo "?" ;;
  esac
}

# What an application's client printed, told in words.
tell() {
  local who=$1 what=$2 out=$3 source
  source=$(field path "$out")
  [[ -z $source ]] && source=$(field answer "$out")
  if [[ -n $source ]]; then
    printf '   %s %s: the server saw %s, %s\n' "$who" "$what" "$source" "$(path_of "$source")"
  else
    printf '   %s %s: %s\n' "$who" "$what" "$out"
  fi
  [[ $out == *intact=* ]] && printf '   %s\n' "$(sed -n 's/.*\(sent=.*\)/\1/p' <<<"$out")"
  return 0
}

# What the user types, and what forkgatectl answers, in the laptop; the extension's signal
# handler runs on its own thread, so the next step waits a moment.
ctl() {
  printf '   $ forkgatectl %s\n' "$*"
  in_extension_view "$SHELL_BIN/forkgatectl" "$@" 2>&1 | sed 's/^/     /'
}
settle() { sleep 0.5; }

trap sandbox_down EXIT
trap 'exit 130' INT TERM

if [[ $mode == shell ]]; then
  printf '%sForkgate on real Linux: a shell in the sandbox'"'"'s laptop%s\n' "$bold" "$plain"
  SANDBOX_LOG_CONNECTIONS=1 sandbox_up || exit 1
else
  printf '%sForkgate on real Linux: the story in a sandbox network%s\n' "$bold" "$plain"
  sandbox_up || exit 1
fi
echo "laptop $LAPTOP: phys0 $PHYS4 $PHYS6 (wired), fgvpn0 (TUN, the VPN, default route)"
echo "WAN $WAN: test servers $SERVER4 $SERVER6; the VPN leaves to it as $VPN4 $VPN6"

ext_start
if ! reason=$(ext_intercepts); then
  echo "${bold}forkgate-extension does not intercept on this machine yet:${plain} $reason"
  echo "The flows below take the laptop's own routes (the VPN), whatever the rules say."
fi
sandbox_shell_commands || exit 1

if [[ $mode == shell ]]; then
  echo "forkgate-extension runs in the laptop with no rules yet. Type sandbox-help for the commands;"
  echo "exit (or Ctrl-D) takes the sandbox down."
  sandbox_shell
  exit
fi

step "The extension runs in the laptop; the user sets the rules with forkgatectl"
ctl rule set com.example.mail direct
ctl rule set com.example.browser vpn
ctl rule set com.example.torrent block
ctl fallback vpn block
ctl fallback direct block
ctl vpn up
ctl rules
settle
step_log

while read -r family server phys vpn; do
  step "Mail (direct) fetches its mail over IPv$family from $server"
  tell Mail "connected to $server:443" "$(app Mail whoami "$server" 443)"
  step_log
done < <(families)

step "Mail sends and receives 100 MB at once, then half-closes"
tell Mail "exchanged 100 MB with $SERVER4:9000" "$(app Mail bulk "$SERVER4" 9000 100000000)"
step_log

step "The browser (vpn) loads a page, and its helper (outside any bundle) another"
tell Browser "connected to $SERVER4:443" "$(app Browser whoami "$SERVER4" 443)"
tell "Browser's helper" "connected to $SERVER6:443" \
  "$(app Browser spawn "$BROWSER_HELPER" whoami "$SERVER6" 443)"
step_log

step "The torrent client (blocked) tries its tracker, its UDP peers and a name lookup"
tell Torrent "TCP to $SERVER4:80" "$(app Torrent whoami "$SERVER4" 80)"
tell Torrent "UDP to $SERVER4:5000" "$(app Torrent udp "$SERVER4" 5000)"
tell Torrent "DNS to $SERVER4:53" "$(app Torrent udp "$SERVER4" 53)"
step_log

step "The browser keeps a connection open through the VPN"
holder_start watched Browser "$SERVER4" 80
tell Browser "holds $SERVER4:80" "$(holder_line watched path=)"
step_log

step "The VPN drops: its link goes, and the user (or forkgatectl vpn watch) says so"
vpn_link_down
ctl vpn down
settle
tell Browser "new connection to $SERVER4:443" "$(app Browser whoami "$SERVER4" 443)"
tell Browser "QUIC (UDP 443) to $SERVER4" "$(app Browser udp "$SERVER4" 443)"
tell Browser "other UDP to $SERVER4:5000" "$(app Browser udp "$SERVER4" 5000)"
echo "   The kill switch (fallback vpn block) kills the browser's new TCP and, of its UDP, only QUIC"
echo "   (UDP to port 443); name lookups and other datagrams go on, here out of the physical link."
holder_send watched
tell Browser "sends on its open connection" "$(tail -1 "$SANDBOX_STATE/watched.out")"
tell Mail "connected to $SERVER4:443" "$(app Mail whoami "$SERVER4" 443)"
step_log

step "The VPN is back"
vpn_link_up
ctl vpn up
settle
tell Browser "connected to $SERVER4:443" "$(app Browser whoami "$SERVER4" 443)"
tell Mail "connected to $SERVER4:443" "$(app Mail whoami "$SERVER4" 443)"
step_log

step "Mail keeps two connections open, direct"
holder_start mail1 Mail "$SERVER4" 80
holder_start mail2 Mail "$SERVER6" 80
tell Mail "holds $SERVER4:80" "$(holder_line mail1 path=)"
tell Mail "holds $SERVER6:80" "$(holder_line mail2 path=)"
step_log

step "A rule change sends Mail through the VPN"
ctl rule set com.example.mail vpn
settle
for holder in mail1 mail2; do
  printf '   Mail connection %s: %s\n' "$holder" "$(tail -1 "$SANDBOX_STATE/$holder.out")"
done
tell Mail "new connection to $SERVER4:443" "$(app Mail whoami "$SERVER4" 443)"
step_log

step "The user asks the extension what it did"
ctl status
ctl apps
sleep 1.2 # the activity log is written about a second after its last entry
ctl log
ctl failures
step_log

step "The extension is stopped (SIGTERM)"
ext_stop TERM
echo "   interception rules left in the laptop: $(laptop_filter_rules | grep -c -e NFQUEUE -e "$BYPASS_MARK")"
tell Mail "connected to $SERVER4:443" "$(app Mail whoami "$SERVER4" 443)"
step_log

printf '\nThe sandbox is taken down.\n'
