#!/usr/bin/env bash
# End-to-end tests: a real forkgate-extension inside the sandbox's laptop (see
# tests/support/sandbox/sandbox-network.sh), driven as the host application drives it (the rules
# file, the rules-changed signal on the sandbox's bus, the message channel), with the bundled test
# applications as the unprivileged user, IPv4 and IPv6. Which path a flow took is what the WAN's
# server saw as its source address.
#
#   story-tests.sh CASE      one case, in a sandbox of its own; `story-tests.sh list` names them
#
# Exit status: 0 passed, 1 failed, 77 skipped (not root, or an extension that cannot intercept on
# this machine: the reason is printed).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=e2e-cases.sh
source "$here/e2e-cases.sh"

readonly CASES=(vpn_route direct_route block_route helper_attribution vpn_down_fallback_block
  physical_link_down rule_change rules_signal_of_another_user host_channel stop_by_sigterm
  stop_by_sigkill stop_by_sigkill_holding_flows)

# For each address family, a new flow of each application given as APP:PATH (PATH phys or vpn)
# leaves with that path's address.
check_new_flows() {
  local what=$1 family server phys vpn pair expected
  shift
  while read -r family server phys vpn; do
    for pair in "$@"; do
      expected=$phys
      [[ ${pair#*:} == vpn ]] && expected=$vpn
      check "IPv$family $what: ${pair%%:*}'s new flow leaves by ${pair#*:}" "$expected" \
        "$(field path "$(app "${pair%%:*}" whoami "$server" 80)")"
    done
  done < <(families)
}

# A log line of the extension since its start, by its exact rendered text (a private argument
# shows as <private>); waits a few seconds for it.
logged() { ext_wait_for "] $1" "${2:-5}"; }
check_logged() { check_true "log: $1" logged "$1"; }

# An entry of the activity-log file with these values (it is written about a second after the
# flow), decoded with jq.
activity_logged() {
  local bundle=$1 route=$2 destination=$3 protocol=${4:-tcp} tries
  for ((tries = 0; tries < 40; tries++)); do
    jq -e --arg b "$bundle" --arg r "$route" --arg d "$destination" --arg p "$protocol" \
      '.entries | any(.bundleId == $b and .actualRoute == $r and .destinationIp == $d and
                      .protocolType == $p)' "$EXT_ACTIVITY_LOG" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}
check_activity() { check_true "activity log: $1 $2 to $3 (${4:-tcp})" activity_logged "$@"; }

rules_mail_direct='"com.example.mail":"direct","com.example.browser":"vpn"'

# ---- the cases ----

case_vpn_route() {
  start_extension_with "{\"rules\":{$rules_mail_direct},\"vpnConnected\":true}"
  check_new_flows "vpn route" Browser:vpn
  check_activity com.example.browser vpn "$SERVER4"
  check_activity com.example.browser vpn "$SERVER6"
  check_logged "TCP flow: com.example.browser, decision: vpn"
}

case_direct_route() {
  start_extension_with "{\"rules\":{$rules_mail_direct},\"vpnConnected\":true}"
  check_new_flows "direct route" Mail:phys
  local family server phys vpn out
  while read -r family server phys vpn; do
    out=$(app Mail bulk "$server" 9000 $((100 * 1000 * 1000)))
    check "IPv$family direct bulk, 100 MB each way with a half close, intact" yes \
      "$(field intact "$out")"
    check_activity com.example.mail direct "$server"
  done < <(families)
  check_logged "TCP flow: com.example.mail, decision: direct"
}

case_block_route() {
  start_extension_with "{\"rules\":{$rules_mail_direct,\"com.example.torrent\":\"block\"},
    \"blockedApps\":[\"com.example.torrent\"],\"vpnConnected\":true}"
  local family server phys vpn out
  while read -r family server phys vpn; do
    out=$(app Torrent whoami "$server" 80)
    check "IPv$family blocked connect is refused" refused "${out%% *}"
    # Refused by a reset, not left to time out (a dropped SYN is sent again after a second); how
    # fast, bench/sandbox/path-bench.sh measures.
    check_true "IPv$family blocked connect fails at once ($(field after_us "$out") us)" \
      test "$(field after_us "$out")" -lt 100000 2>/dev/null
    out=$(app Torrent udp "$server" 5000)
    check "IPv$family blocked UDP is dropped" no-answer "$out"
    out=$(app Torrent udp "$server" 53)
    check "IPv$family blocked app's DNS on port 53 answers" "$vpn" "$(field answer "$out")"
    # The filter's kills wait in the coordinator until the proxy next writes its activity log,
    # which a flow of another application brings about.
    app Mail whoami "$server" 80 >/dev/null
    check_activity com.example.torrent blocked "$server"
  done < <(families)
  # The filter kills the flow before the proxy sees it, so the filter's line is the one logged.
  check_logged "BLOCK: com.example.torrent <private> -> $SERVER4:<private>"
}

case_helper_attribution() {
  # The browser goes direct here, so that the helper's path shows whose rule it got.
  start_extension_with '{"rules":{"com.example.browser":"direct"},"vpnConnected":true}'
  local family server phys vpn out
  while read -r family server phys vpn; do
    out=$(app Browser spawn "$BROWSER_HELPER" whoami "$server" 443)
    check "IPv$family helper's flow takes its parent's route" "$phys" "$(field path "$out")"
    check_activity com.example.browser direct "$server"
  done < <(families)
  check_logged "TCP flow: com.example.browser, decision: direct"
}

case_vpn_down_fallback_block() {
  local rules="\"rules\":{$rules_mail_direct},\"vpnFallback\":\"block\""
  start_extension_with "{$rules,\"vpnConnected\":true}"
  holder_start watched Browser "$SERVER4" 80
  check "a watched vpn flow is established" "$VPN4" "$(field path "$(holder_line watched path=)")"
  holder_send watched
  check "the watched flow carries data" probe "$(field echo "$(holder_line watched echo=)")"

  vpn_link_down
  change_rules "{$rules,\"vpnConnected\":false}"
  local family server phys vpn out
  while read -r family server phys vpn; do
    out=$(app Browser whoami "$server" 80)
    check "IPv$family VPN down: a vpn app's new flow is refused" refused "${out%% *}"
    check "IPv$family VPN down: a vpn app's QUIC is dropped" no-answer \
      "$(app Browser udp "$server" 443)"
    out=$(app Browser udp "$server" 5000)
    check "IPv$family VPN down: a vpn app's other UDP passes" "$phys" "$(field answer "$out")"
    out=$(app Mail whoami "$server" 80)
    check "IPv$family VPN down: a direct app keeps working" "$phys" "$(field path "$out")"
  done < <(families)
  holder_send watched
  check_true "the watched flow dies at its next send" grep -q '^failed\|^ended' \
    "$SANDBOX_STATE/watched.out"
  check_logged "VPN BLOCK: com.example.browser"

  vpn_link_up
  change_rules "{$rules,\"vpnConnected\":true}"
  check_new_flows "VPN back" Browser:vpn Mail:phys
}

case_physical_link_down() {
  local rules="\"rules\":{$rules_mail_direct},\"vpnConnected\":true"
  start_extension_with "{$rules,\"directFallback\":\"block\"}"
  phys_link_down
  sleep 0.5 # the path monitor's update
  local out
  out=$(app Mail whoami "$SERVER4" 80)
  check "no physical link, directFallback block: opened and closed at once" closed-at-once \
    "${out%% *}"
  check_logged "No physical interface, BLOCKING direct flow per fallback setting: com.example.mail"

  change_rules "{$rules,\"directFallback\":\"vpn\"}"
  check_new_flows "no physical link, directFallback vpn" Mail:vpn
  check_logged "No physical interface, falling back to VPN per fallback setting: com.example.mail"
  check "the failure file reports the application and host" "com.example.mail $SERVER4" \
    "$(jq -r '[.[] | select(.host == "'"$SERVER4"'")][0] | "\(.bundleId) \(.host)"' \
      "$EXT_FAILURES" 2>/dev/null)"
  phys_link_up
  sleep 0.5
  check_new_flows "physical link back" Mail:phys
}

case_rule_change() {
  start_extension_with "{\"rules\":{$rules_mail_direct},\"vpnConnected\":true}"
  holder_start first Mail "$SERVER4" 80
  holder_start second Mail "$SERVER6" 80
  holder_start declined Browser "$SERVER4" 80
  check "Mail's first session is direct" "$PHYS4" "$(field path "$(holder_line first path=)")"
  check "Mail's second session is direct" "$PHYS6" "$(field path "$(holder_line second path=)")"
  check "Browser's flow was declined to the VPN" "$VPN4" \
    "$(field path "$(holder_line declined path=)")"

  # Mail leaves direct, the browser becomes direct.
  change_rules '{"rules":{"com.example.mail":"vpn","com.example.browser":"direct"},"vpnConnected":true}'
  sleep 0.5
  check_logged "Gracefully killed 2 proxy sessions for 1 changed rules"
  local first second
  first=$(field at_ms "$(holder_line first ended)")
  second=$(field at_ms "$(holder_line second ended)")
  check_true "Mail's direct sessions ended (at $first and $second ms)" \
    test -n "$first" -a -n "$second"
  if [[ -n $first && -n $second ]]; then
    local apart=$((second > first ? second - first : first - second))
    check_true "the sessions ended about 50 ms apart ($apart ms)" \
      test "$apart" -ge 40 -a "$apart" -le 150
  fi
  holder_send declined
  check_true "the browser's earlier declined flow was reset" grep -q '^failed\|^ended' \
    "$SANDBOX_STATE/declined.out"
  check_new_flows "after the rule change" Mail:vpn Browser:phys
}

# On the distribution's system bus with the shipped policy, a user other than root and the host
# user cannot make the extension read the rules: the bus drops their signal.
case_rules_signal_of_another_user() {
  start_extension_with "{\"rules\":{$rules_mail_direct},\"vpnConnected\":true}"
  check_new_flows "at the start" Mail:phys
  write_rules '{"rules":{"com.example.mail":"vpn"},"vpnConnected":true}'
  check_true "another user's signal is sent" post_rules_changed "$NOBODY_UID"
  sleep 0.5
  check_new_flows "after another user's signal" Mail:phys
  check_true "root's signal is sent" post_rules_changed
  sleep 0.5
  check_new_flows "after root's signal" Mail:vpn
}

case_host_channel() {
  start_extension_with "{\"rules\":{$rules_mail_direct},\"vpnConnected\":true}"
  app Mail whoami "$SERVER4" 80 >/dev/null
  app Browser whoami "$SERVER6" 80 >/dev/null
  local out
  out=$(ext_message '{"type":"getStatus"}')
  check "getStatus" '{"isActive":true,"ruleCount":2}' "$(answer_of "$out" -S)"
  out=$(ext_message '{"type":"getActiveApps"}')
  check "getActiveApps" '["com.example.browser","com.example.mail"]' \
    "$(answer_of "$out" '.bundleIds | sort')"
  check_activity com.example.mail direct "$SERVER4"
  check_activity com.example.browser vpn "$SERVER6"
  out=$(ext_message '{"type":"clearActivityLog"}')
  check "clearActivityLog" '{"success":{}}' "$(answer_of "$out")"
  out=$(ext_message '{"type":"nonsense"}')
  check "an unknown request is answered with an error" '["error"]' "$(answer_of "$out" keys)"
}

case_stop_by_sigterm() {
  start_extension_with "{\"rules\":{$rules_mail_direct},\"vpnConnected\":true}"
  check_true "the channel socket is there while it runs" test -S "$EXT_CHANNEL"
  check_true "the instance lock is there while it runs" test -e "$EXT_LOCK"
  ext_stop TERM
  check "after SIGTERM no interception rule is left" 0 \
    "$(laptop_filter_rules | grep -c -e NFQUEUE -e "$BYPASS_MARK")"
  check_true "after SIGTERM the channel socket is gone" test ! -e "$EXT_CHANNEL"
  check_true "after SIGTERM the instance lock is gone" test ! -e "$EXT_LOCK"
  local out
  out=$(app Mail whoami "$SERVER4" 80)
  check "after SIGTERM traffic flows (the OS route)" "$VPN4" "$(field path "$out")"
}

case_stop_by_sigkill() {
  start_extension_with "{\"rules\":{$rules_mail_direct},\"vpnConnected\":true}"
  local rules_before
  rules_before=$(laptop_filter_rules | grep -c '^-A')
  ext_stop KILL
  local out
  out=$(app Mail whoami "$SERVER4" 80)
  # The rules outlive the process, but their queue lets flows pass while nothing reads it
  # (fail-open): a new flow takes the OS route.
  check "after SIGKILL a new flow passes by the OS route" "$VPN4" "$(field path "$out")"
  ext_start
  check_true "the next start intercepts" ext_intercepts
  check "the next start replaced the rules instead of adding to them" "$rules_before" \
    "$(laptop_filter_rules | grep -c '^-A')"
  out=$(app Mail whoami "$SERVER4" 80)
  check "after the restart direct works" "$PHYS4" "$(field path "$out")"
}

case_stop_by_sigkill_holding_flows() {
  write_registration '{"holdFlowsWithoutExtension": true}'
  start_extension_with "{\"rules\":{$rules_mail_direct},\"vpnConnected\":true}"
  ext_stop KILL
  # With nothing reading the queue the rules hold new flows back instead of letting them out.
  local out
  out=$(timeout 3 app Mail whoami "$SERVER4" 80)
  check "after SIGKILL a new flow is held back, not passed" "" "$(field path "$out")"
  ext_start
  check_true "the next start intercepts" ext_intercepts
  out=$(app Mail whoami "$SERVER4" 80)
  check "after the restart direct works" "$PHYS4" "$(field path "$out")"
}

# ---- run one case ----

run_case "${1:-}"
