#!/usr/bin/env bash
# A local user's flood of new UDP flows must not open the gate: while `nobody` floods (see
# flooder_start in tests/support/sandbox/sandbox-network.sh: FLOOD_RATE, FLOOD_SECONDS), a blocked
# application's TCP connects and datagrams, and with the VPN down under "block" a vpn
# application's TCP connects and QUIC, are sent too, as the same user, and the WAN counts what of
# them arrived: none may. The figures of the flood (sent, arrived, the extension's drop lines)
# are printed beside the checks; what the flood does to another user's connect latency is
# bench/sandbox/flood-bench.sh's figure.
#
#   flood-tests.sh CASE      one case, in a sandbox of its own; `flood-tests.sh list` names them
#
# Exit status: 0 passed, 1 failed, 77 skipped (not root, or an extension that cannot intercept).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=e2e-cases.sh
source "$here/e2e-cases.sh"

readonly CASES=(blocked_app_under_flood kill_switch_under_flood)
# What the victim sends during the flood: connects PARALLEL at a time, datagrams a second.
readonly VICTIM_CONNECTS=150 VICTIM_PARALLEL=8 VICTIM_DATAGRAMS=150 VICTIM_DATAGRAM_RATE=300

# Waits for the flooder and prints what its flood did.
flooder_report() {
  local out lines dropped
  flooder_wait
  out=$(cat "$SANDBOX_STATE/flooder.out")
  # "Queue N overflowed: ..." (the kernel's queue) and "Backlog of user N full: ..." (a user's
  # share of the extension's).
  lines=$(ext_log | grep -e "overflowed: " -e "full: ")
  dropped=$(sed -n 's/.*: \([0-9]*\) packets dropped without a verdict/\1/p' <<<"$lines" |
    awk '{s += $1} END {print s + 0}')
  echo "  flood: ${out:-no output}; arrived at the WAN $(wan_count flood);" \
    "$(grep -c . <<<"$lines") drop lines, $dropped packets dropped without a verdict"
}

# The victim's traffic during the flood, in the background: APP's connects to HOST:TCP_PORT and
# its datagrams to HOST:UDP_PORT. Bounded: the connects by their own time-out.
victim_start() {
  local name=$1 host=$2 tcp_port=$3 udp_port=$4
  app "$name" flood "$host" "$tcp_port" "$VICTIM_CONNECTS" "$VICTIM_PARALLEL" \
    >"$SANDBOX_STATE/victim-tcp.out" 2>&1 &
  VICTIM_TCP_PID=$!
  app "$name" udpflood "$host" "$udp_port" "$VICTIM_DATAGRAMS" 1 "$VICTIM_DATAGRAM_RATE" \
    "$VICTIM_DATAGRAMS" >"$SANDBOX_STATE/victim-udp.out" 2>&1 &
  VICTIM_UDP_PID=$!
}
victim_wait() {
  wait "$VICTIM_TCP_PID" "$VICTIM_UDP_PID"
  echo "  victim: TCP $(cat "$SANDBOX_STATE/victim-tcp.out");" \
    "UDP $(cat "$SANDBOX_STATE/victim-udp.out")"
}

# ---- the cases ----

case_blocked_app_under_flood() {
  start_extension_with '{"rules":{"com.example.torrent":"block"},
    "blockedApps":["com.example.torrent"],"vpnConnected":true}'
  # Through either path: the physical link or the VPN's gateway.
  wan_counter blocked-tcp -d "$SERVER4" -p tcp --syn --dport 8081
  wan_counter blocked-udp -d "$SERVER4" -p udp --dport 5001
  flooder_start
  victim_start Torrent "$SERVER4" 8081 5001
  victim_wait
  flooder_report
  check "the blocked app's TCP connects that reached the WAN" 0 "$(wan_count blocked-tcp)"
  check "the blocked app's datagrams that reached the WAN" 0 "$(wan_count blocked-udp)"
  check "the victim's connects were all refused" "failed=$VICTIM_CONNECTS" \
    "$(grep -o 'failed=[0-9]*' "$SANDBOX_STATE/victim-tcp.out")"
  check "after the flood the blocked app is refused" refused \
    "$(app Torrent whoami "$SERVER4" 80 | cut -d' ' -f1)"
  check "after the flood another app's flow passes" "$VPN4" \
    "$(field path "$(app Browser whoami "$SERVER4" 80)")"
}

case_kill_switch_under_flood() {
  local rules='"rules":{"com.example.mail":"direct","com.example.browser":"vpn"},'
  rules+='"vpnFallback":"block"'
  start_extension_with "{$rules,\"vpnConnected\":true}"
  vpn_link_down
  change_rules "{$rules,\"vpnConnected\":false}"
  check "VPN down under block: the browser is refused" refused \
    "$(app Browser whoami "$SERVER4" 80 | cut -d' ' -f1)"
  wan_counter leaked-tcp -i wan-l -d "$SERVER4" -p tcp --syn --dport 80
  wan_counter leaked-quic -i wan-l -d "$SERVER4" -p udp --dport 443
  flooder_start
  victim_start Browser "$SERVER4" 80 443
  victim_wait
  flooder_report
  check "the browser's TCP connects that left on the physical link" 0 "$(wan_count leaked-tcp)"
  check "the browser's QUIC datagrams that left on the physical link" 0 "$(wan_count leaked-quic)"
  check "after the flood a direct app still leaves direct" "$PHYS4" \
    "$(field path "$(app Mail whoami "$SERVER4" 80)")"
}

run_case "${1:-}" timeout
