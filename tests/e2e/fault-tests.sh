#!/usr/bin/env bash
# Faults the real system must survive, each in a sandbox of its own (see
# tests/support/sandbox/sandbox-network.sh): a remote that resets or stops reading, a peer that
# vanishes without a word, the physical link and the VPN interface taken away, the extension
# killed during traffic; and, behind FORKGATE_LONG_RUNS=1, many concurrent sessions opened and
# closed for a while with the extension's descriptors, threads and memory sampled.
#
#   fault-tests.sh CASE      one case; `fault-tests.sh list` names them
#
# The misbehaving remotes are tests/e2e/fault-server.py in the WAN. Exit status: 0 passed,
# 1 failed, 77 skipped (not root, a tool missing, an extension that cannot intercept here, or a
# long run without FORKGATE_LONG_RUNS=1).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=e2e-cases.sh
source "$here/e2e-cases.sh"

readonly CASES=(remote_reset remote_stops_reading vanished_peer physical_link_flap
  vpn_interface_removed sigkill_during_traffic blocked_flow_opened_while_down
  remote_drops_connects long_run_concurrent_sessions)
readonly RESET_PORT=7001 STALL_PORT=7002 ECHO_PORT=7003 DROPPED_PORT=7004
readonly DIRECT_RULES='{"rules":{"com.example.mail":"direct","com.example.browser":"vpn"},"vpnConnected":true}'

fault_server() {
  in_ns "$WAN" python3 "$here/fault-server.py" :: "$1" "$2" "$SANDBOX_LIFETIME" \
    >"$SANDBOX_STATE/fault-$1.out" 2>>"$SANDBOX_STATE/daemons.log" &
  sandbox_record_pid $!
  # A case cannot go on without its remote: that counts as a failed check, not a pass.
  check_true "the fault server on port $1 started" \
    sandbox_wait_listening "$SANDBOX_STATE/fault-$1.out"
}

# A direct session of Mail's that carries data, or a skip that says the extension does not take
# over direct flows here (the case is about what happens to such a session).
held_direct_session() {
  local name=$1 port=$2
  holder_start "$name" Mail "$SERVER4" "$port"
  if [[ $(field path "$(holder_line "$name" path=)") != "$PHYS4" ]]; then
    skip "Mail's flow did not leave direct: $(head -1 "$SANDBOX_STATE/$name.out")"
  fi
}

ext_rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$EXT_PID/status" 2>/dev/null; }
ext_threads() { awk '/^Threads/ {print $2}' "/proc/$EXT_PID/status" 2>/dev/null; }
ext_fds() { find "/proc/$EXT_PID/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }

# The laptop's established TCP sockets of the extension towards the port, with their timers.
ext_sockets_to() {
  in_ns "$LAPTOP" ss -tnpo state established "( dport = :$1 or sport = :$1 )" 2>/dev/null |
    grep "pid=$EXT_PID,"
}

# The extension's own connections of a direct session: the bound one to the remote, and the
# taken-over socket of the application's end (its peer is the application's address).
ext_keepalive_sockets() { ss_keepalive_count "$(in_ns "$LAPTOP" ss -tnpo state established \
  2>/dev/null | grep "pid=$EXT_PID,")"; }
ss_keepalive_count() { grep -c 'timer:(keepalive' <<<"$1"; }

# ---- the cases ----

case_remote_reset() {
  fault_server "$RESET_PORT" reset || return
  export FORKGATE_LOG_LEVEL=debug
  start_extension_with "$DIRECT_RULES"
  held_direct_session reset "$RESET_PORT"
  holder_send reset probe 1
  check "the application sees the remote's reset" ECONNRESET \
    "$(field error "$(grep -m1 -e '^failed' -e '^ended' "$SANDBOX_STATE/reset.out")")"
  check_true "log: the remote's reset failed the connection" \
    ext_wait_for " Connection failed: Connection reset by peer" 5
  # A debug line: the case's extension logs from debug up.
  check_true "log: \"Session ended\" for Mail's session, the last one" \
    ext_wait_for "bundleId=com.example.mail remainingSessions=0" 5
  check "the line is \"Session ended\"" "Session ended:" \
    "$(ext_log | grep -F "bundleId=com.example.mail remainingSessions=0" | head -1 |
      sed 's/.*] \(Session ended:\).*/\1/')"
  check "a new flow after the reset is direct" "$PHYS4" \
    "$(field path "$(app Mail whoami "$SERVER4" 80)")"
}

case_remote_stops_reading() {
  fault_server "$STALL_PORT" stall || return
  start_extension_with "$DIRECT_RULES"
  check "Mail's flow is direct" "$PHYS4" "$(field path "$(app Mail whoami "$SERVER4" 80)")"
  local before peak=0 rss i
  before=$(ext_rss_kb)
  # 256 MiB towards a remote that reads none of it: the application's send blocks once the
  # windows and buffers on the way are full.
  app Mail bulk "$SERVER4" "$STALL_PORT" $((256 * 1024 * 1024)) fast >"$SANDBOX_STATE/stall.out" &
  local sender=$!
  printf '  RSS of the extension while the remote does not read (KiB):'
  for ((i = 0; i < 20; i++)); do
    sleep 0.5
    rss=$(ext_rss_kb)
    ((rss > peak)) && peak=$rss
    ((i % 4 == 3)) && printf ' %s' "$rss"
  done
  echo
  # The bytes wait in the extension's connection to the remote (its send queue), not in it.
  local queued
  queued=$(ext_sockets_to "$STALL_PORT" | awk '{print $2}' | head -1)
  echo "  bytes queued on the extension's connection to the remote: ${queued:-none}"
  check_true "the application's bytes reached the extension's connection" \
    test "${queued:-0}" -gt 65536
  check_true "the application's send is still blocked after 10 s" kill -0 "$sender"
  echo "  RSS before ${before} KiB, peak ${peak} KiB, growth $((peak - before)) KiB"
  check_true "the extension's RSS grew by less than 16 MiB ($((peak - before)) KiB)" \
    test $((peak - before)) -lt 16384
  kill "$sender" 2>/dev/null
  wait "$sender" 2>/dev/null
}

case_vanished_peer() {
  fault_server "$ECHO_PORT" echo || return
  start_extension_with "$DIRECT_RULES"
  held_direct_session vanished "$ECHO_PORT"
  holder_send vanished
  check "the session carries data" probe "$(field echo "$(holder_line vanished echo=)")"
  # The remote goes silent: its packets are dropped in the WAN, no FIN and no reset.
  in_ns "$WAN" iptables -I INPUT -p tcp --dport "$ECHO_PORT" -j DROP
  in_ns "$WAN" ip6tables -I INPUT -p tcp --dport "$ECHO_PORT" -j DROP
  local sockets
  sockets=$(ext_sockets_to "$ECHO_PORT")
  echo "$sockets" | sed 's/^/    /'
  check "the bound connection to the silent remote probes it (keepalive)" 1 \
    "$(ss_keepalive_count "$sockets")"
  check_true "the extension's sockets of the session all carry keepalive" \
    test "$(ext_keepalive_sockets)" -ge 2
  if [[ ${FORKGATE_LONG_RUNS:-0} == 1 ]]; then
    # 60 s of silence, then three probes 10 s apart: the session ends about 90 s in, before the
    # sandbox's applications give up (120 s). The broken stream reaches it as a reset.
    local tries
    for ((tries = 0; tries < 110; tries++)); do
      grep -q -e '^ended' -e '^failed' "$SANDBOX_STATE/vanished.out" && break
      sleep 1
    done
    check_true "the session ended after the probes (${tries} s)" \
      grep -q -e '^ended' -e '^failed' "$SANDBOX_STATE/vanished.out"
    check "the application sees a reset" ECONNRESET \
      "$(field error "$(grep -m1 -e '^failed' -e '^ended' "$SANDBOX_STATE/vanished.out")")"
  fi
}

case_physical_link_flap() {
  fault_server "$ECHO_PORT" echo || return
  start_extension_with "$DIRECT_RULES"
  held_direct_session flap "$ECHO_PORT"
  phys_link_down
  sleep 1
  phys_link_up
  sleep 1
  holder_send flap again 2
  local outcome
  outcome=$(grep -m1 -e '^echo=again' -e '^failed' -e '^ended' "$SANDBOX_STATE/flap.out")
  echo "  the held direct session after the link came back: ${outcome:-no answer}"
  check_true "the held session answered or ended, it did not hang" test -n "$outcome"
  check_true "the extension is still running" kill -0 "$EXT_PID"
  check "a new direct flow after the link came back leaves by it" "$PHYS4" \
    "$(field path "$(app Mail whoami "$SERVER4" 80)")"
  check "a vpn app's flow still leaves by the VPN" "$VPN4" \
    "$(field path "$(app Browser whoami "$SERVER4" 80)")"
}

case_vpn_interface_removed() {
  start_extension_with "$DIRECT_RULES"
  holder_start tunnel Browser "$SERVER4" 80
  check "a vpn session is established" "$VPN4" "$(field path "$(holder_line tunnel path=)")"
  in_ns "$LAPTOP" ip link del fgvpn0
  sleep 1
  holder_send tunnel probe 2
  local outcome
  outcome=$(grep -m1 -e '^echo=' -e '^failed' -e '^ended' "$SANDBOX_STATE/tunnel.out")
  echo "  the vpn session after its interface went: ${outcome:-no answer}"
  check_true "the vpn session did not answer through a missing interface" \
    grep -q -e '^failed' -e '^ended' -e '^$' <<<"${outcome:-}"
  check_true "the extension is still running" kill -0 "$EXT_PID"
  check "a direct app keeps working" "$PHYS4" "$(field path "$(app Mail whoami "$SERVER4" 80)")"
  # No VPN interface, and the host application has not said the VPN is down yet: a vpn app's
  # new flow goes where the system routes it, the physical link.
  check "a vpn app's new flow goes the system's way" "$PHYS4" \
    "$(field path "$(app Browser whoami "$SERVER4" 80)")"
}

case_sigkill_during_traffic() {
  fault_server "$ECHO_PORT" echo || return
  start_extension_with "$DIRECT_RULES"
  held_direct_session killed "$ECHO_PORT"
  local rules_before
  rules_before=$(laptop_filter_rules | grep -c '^-A')
  app Mail bulk "$SERVER4" 9000 $((500 * 1000 * 1000)) >"$SANDBOX_STATE/bulk.out" 2>&1 &
  local bulk=$!
  sleep 1
  ext_stop KILL
  local tries
  for ((tries = 0; tries < 100; tries++)); do
    kill -0 "$bulk" 2>/dev/null || break
    sleep 0.1
  done
  check_true "the direct bulk transfer ended within 10 s of the kill" test "$tries" -lt 100
  kill "$bulk" 2>/dev/null
  wait "$bulk" 2>/dev/null
  echo "  the bulk transfer after the kill: $(head -1 "$SANDBOX_STATE/bulk.out")"
  holder_send killed
  check_true "the held direct session ended with the extension" \
    grep -q -e '^failed' -e '^ended' "$SANDBOX_STATE/killed.out"
  local out
  out=$(app Mail whoami "$SERVER4" 80)
  check_true "with the queue unread a new flow passes or fails at once (${out%% *})" \
    grep -qE '^(path|refused|closed-at-once)' <<<"$out"
  ext_start
  check_true "the next start intercepts" ext_intercepts
  check "the next start replaced the stale rules" "$rules_before" \
    "$(laptop_filter_rules | grep -c '^-A')"
  check "after the restart direct works" "$PHYS4" \
    "$(field path "$(app Mail whoami "$SERVER4" 80)")"
}

# While no instance reads the queue, new flows pass unjudged, a blocked application's too; the
# next start judges the flows that are open and resets the blocked one.
case_blocked_flow_opened_while_down() {
  fault_server "$ECHO_PORT" echo || return
  start_extension_with '{"rules":{"com.example.torrent":"block"},
    "blockedApps":["com.example.torrent"],"vpnConnected":true}'
  check "while the extension runs, the blocked application is refused" refused \
    "$(app Torrent whoami "$SERVER4" 80 | cut -d' ' -f1)"
  ext_stop KILL
  holder_start down Torrent "$SERVER4" "$ECHO_PORT"
  holder_send down
  check "while none runs, the blocked application's connection echoes" probe \
    "$(field echo "$(holder_line down echo=)")"
  ext_start
  check_true "the next start intercepts" ext_intercepts
  check_true "log: the flows open before the start were judged, one reset" \
    ext_wait_for ", 1 reset" 10
  holder_send down probe 1.5
  check "the connection opened while it was down is aborted" ECONNABORTED \
    "$(field error "$(grep -m1 -e '^failed' -e '^ended' "$SANDBOX_STATE/down.out")")"
}

# Direct connects to a remote that drops every SYN, each given up at once by its application:
# the extension lets go of each within a couple of seconds instead of trying for 75.
case_remote_drops_connects() {
  export FORKGATE_LOG_LEVEL=debug
  start_extension_with "$DIRECT_RULES"
  in_ns "$WAN" iptables -I INPUT -p tcp --dport "$DROPPED_PORT" -j DROP
  local i
  for ((i = 0; i < 20; i++)); do
    # The application's connect succeeds at once (the extension took it over); it waits a
    # moment for an answer that cannot come and ends.
    in_sandbox_cgroup ip netns exec "$LAPTOP" timeout 0.3 setpriv --reuid="$NOBODY_UID" \
      --regid="$NOBODY_GID" --clear-groups -- \
      "$SANDBOX_STATE/Applications/Mail.app/Contents/MacOS/Mail" whoami "$SERVER4" \
      "$DROPPED_PORT" >/dev/null 2>&1
  done
  check_true "log: sessions ended as their application went" \
    ext_wait_for "Application gone before the connection was ready, cancelling" 5
  local attempts tries
  for ((tries = 0; tries < 50; tries++)); do
    attempts=$(in_ns "$LAPTOP" ss -tn state syn-sent "( dport = :$DROPPED_PORT )" 2>/dev/null |
      grep -c "$SERVER4")
    ((attempts == 0)) && break
    sleep 0.1
  done
  echo "  connection attempts to the dropping remote left: $attempts (of 20)"
  check "no connection attempt outlives its application by 5 s" 0 "$attempts"
}

# Rounds of 5000 short direct sessions, 1000 at a time, for FORKGATE_LONG_RUN_SECONDS (120 by
# default); the extension's descriptors, threads and RSS after each round, in a table. After the
# warm-up (the first round) they must stay flat: descriptors and threads back to the warm-up
# figure, RSS within 16 MiB of it.
case_long_run_concurrent_sessions() {
  if [[ ${FORKGATE_LONG_RUNS:-0} != 1 ]]; then
    skip "a long run; set FORKGATE_LONG_RUNS=1 to run it"
  fi
  ulimit -n 16384
  # Every session leaves a socket in TIME_WAIT on each side of the extension (the application's,
  # the extension's own towards the server), all to one server port: 5,000 a round use up the
  # laptop's 28,232 ephemeral ports within a minute, and connect() then searches ever longer for
  # a free one, with no extension too. A machine that opens connections this fast to one server
  # reuses them once the old connection's timestamps tell the segments apart.
  in_ns "$LAPTOP" sysctl -qw net.ipv4.tcp_tw_reuse=1
  start_extension_with "$DIRECT_RULES"
  check "Mail's flow is direct" "$PHYS4" "$(field path "$(app Mail whoami "$SERVER4" 80)")"
  local seconds=${FORKGATE_LONG_RUN_SECONDS:-120} round=0 out start=$SECONDS lossy_rounds=""
  local warm_fds warm_threads warm_rss fds threads rss max_fds=0 max_threads=0 max_rss=0
  local answered failed unfinished
  printf '  %5s %8s %6s %8s %8s %9s %7s %11s %8s\n' round seconds fds threads rss_kib answered \
    failed unfinished flows/s
  printf '  %5s %8s %6s %8s %8s\n' 0 0 "$(ext_fds)" "$(ext_threads)" "$(ext_rss_kb)"
  while ((SECONDS - start < seconds)); do
    round=$((round + 1))
    out=$(app Mail flood "$SERVER4" 80 5000 1000)
    sleep 1 # the closed sessions' last steps
    fds=$(ext_fds) threads=$(ext_threads) rss=$(ext_rss_kb)
    answered=$(field answered "$out") failed=$(field failed "$out")
    unfinished=$(field unfinished "$out")
    printf '  %5s %8s %6s %8s %8s %9s %7s %11s %8s\n' "$round" "$((SECONDS - start))" "$fds" \
      "$threads" "$rss" "${answered:--}" "${failed:--}" "${unfinished:--}" \
      "$(field flows_per_second "$out")"
    if [[ $answered != 5000 || $failed != 0 || $unfinished != 0 ]]; then
      lossy_rounds+=" $round"
    fi
    if ((round == 1)); then
      warm_fds=$fds warm_threads=$threads warm_rss=$rss
    else
      ((fds > max_fds)) && max_fds=$fds
      ((threads > max_threads)) && max_threads=$threads
      ((rss > max_rss)) && max_rss=$rss
    fi
  done
  check_true "more than one round ran ($round)" test "$round" -gt 1
  check "every round answered all its 5,000 sessions (rounds that did not:)" "" "${lossy_rounds# }"
  check "descriptors after warm-up stay at the warm-up figure" "$warm_fds" "$max_fds"
  check "threads after warm-up stay at the warm-up figure" "$warm_threads" "$max_threads"
  check_true "RSS after warm-up stays within 16 MiB (${warm_rss} -> ${max_rss} KiB)" \
    test $((max_rss - warm_rss)) -lt 16384
}

# ---- run one case ----

run_case "${1:-}" python3 ss iptables
