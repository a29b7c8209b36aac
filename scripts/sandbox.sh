#!/usr/bin/env bash
# The story of the extension on real Linux, in the sandbox network (tests/support/sandbox): as
# root on Debian 12, it installs and builds what it needs, brings the sandbox up, starts
# forkgate-extension inside the sandbox's laptop, and plays the day of a laptop with three test
# applications: Mail routed direct, a browser (with a helper it starts) through the VPN, a
# blocked torrent client, the VPN dropping under the "block" fallback and coming back, and a rule
# change that sends Mail back to the VPN. Each step says what the application did, which path
# the flow took as the WAN's server saw it, and the extension's log lines of that step. Then
# everything is taken down, also when the story is interrupted.
set -uo pipefail
cd "$(dirname "$0")/.."
source tests/support/sandbox/build-and-load.sh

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

trap sandbox_down EXIT
trap 'exit 130' INT TERM

printf '%sForkgate on real Linux: the story in a sandbox network%s\n' "$bold" "$plain"
sandbox_up || exit 1
echo "laptop $LAPTOP: phys0 $PHYS4 $PHYS6 (wired), fgvpn0 (TUN, the VPN, default route)"
echo "WAN $WAN: test servers $SERVER4 $SERVER6; the VPN leaves to it as $VPN4 $VPN6"

rules_base='"com.example.mail":"direct","com.example.browser":"vpn","com.example.torrent":"block"'
common="\"rules\":{$rules_base},\"blockedApps\":[\"com.example.torrent\"],\"vpnFallback\":\"block\",\"directFallback\":\"block\""

step "The host application writes the rules and the extension starts in the laptop"
write_rules "{$common,\"vpnConnected\":true}"
echo "   rules: $(cat "$EXT_RULES")"
ext_start
if ! reason=$(ext_intercepts); then
  echo "   ${bold}forkgate-extension does not intercept on this machine yet:${plain} $reason"
  echo "   The flows below take the laptop's own routes (the VPN), whatever the rules say."
fi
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

step "The VPN drops: its link goes, the host application writes vpnConnected false and signals"
vpn_link_down
change_rules "{$common,\"vpnConnected\":false}"
tell Browser "new connection to $SERVER4:443" "$(app Browser whoami "$SERVER4" 443)"
tell Browser "QUIC (UDP 443) to $SERVER4" "$(app Browser udp "$SERVER4" 443)"
tell Browser "other UDP to $SERVER4:5000" "$(app Browser udp "$SERVER4" 5000)"
holder_send watched
tell Browser "sends on its open connection" "$(tail -1 "$SANDBOX_STATE/watched.out")"
tell Mail "connected to $SERVER4:443" "$(app Mail whoami "$SERVER4" 443)"
step_log

step "The VPN is back"
vpn_link_up
change_rules "{$common,\"vpnConnected\":true}"
tell Browser "connected to $SERVER4:443" "$(app Browser whoami "$SERVER4" 443)"
tell Mail "connected to $SERVER4:443" "$(app Mail whoami "$SERVER4" 443)"
step_log

step "Mail keeps two connections open, direct"
holder_start mail1 Mail "$SERVER4" 80
holder_start mail2 Mail "$SERVER6" 80
tell Mail "holds $SERVER4:80" "$(holder_line mail1 path=)"
tell Mail "holds $SERVER6:80" "$(holder_line mail2 path=)"
step_log

step "A rule change sends Mail through the VPN (rules file, then the signal)"
change_rules "{\"rules\":{${rules_base/\"com.example.mail\":\"direct\"/\"com.example.mail\":\"vpn\"}},\"blockedApps\":[\"com.example.torrent\"],\"vpnFallback\":\"block\",\"directFallback\":\"block\",\"vpnConnected\":true}"
sleep 0.5
for holder in mail1 mail2; do
  printf '   Mail connection %s: %s\n' "$holder" "$(tail -1 "$SANDBOX_STATE/$holder.out")"
done
tell Mail "new connection to $SERVER4:443" "$(app Mail whoami "$SERVER4" 443)"
step_log

step "The host application asks the extension"
for request in getStatus getActiveApps; do
  printf '   %s: %s\n' "$request" "$(answer_of "$(ext_message "{\"type\":\"$request\"}")")"
done
sleep 1.2 # the activity log is written about a second after its last entry
if [[ -f $EXT_ACTIVITY_LOG ]]; then
  echo "   activity log ($(jq '.entries | length' "$EXT_ACTIVITY_LOG") entries):"
  jq -r '.entries[] | "     \(.appName) \(.protocolType // "?") -> \(.destinationIp // "?"):\(.destinationPort // "?") \(.routingDecision) went \(.actualRoute // "?")"' \
    "$EXT_ACTIVITY_LOG"
else
  echo "   activity log: not written"
fi
[[ -f $EXT_FAILURES ]] && echo "   connection failures: $(jq -c . "$EXT_FAILURES")"
step_log

step "The extension is stopped (SIGTERM)"
ext_stop TERM
echo "   interception rules left in the laptop: $(laptop_filter_rules | grep -c -e NFQUEUE -e "$BYPASS_MARK")"
tell Mail "connected to $SERVER4:443" "$(app Mail whoami "$SERVER4" 443)"
step_log

printf '\nThe sandbox is taken down.\n'
