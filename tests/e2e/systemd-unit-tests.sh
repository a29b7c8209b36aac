#!/usr/bin/env bash
# The installed systemd unit under a real systemd: PID 1 of a container in the sandbox's laptop
# (see tests/support/sandbox/systemd-container.sh), the extension installed into a DESTDIR and
# started by its unit, while applications of the laptop open connections.
#
#   systemd-unit-tests.sh CASE      one case; `systemd-unit-tests.sh list` names them
#
# Exit status: 0 passed, 1 failed, 77 skipped (not root; a tool, systemd, the cgroup v2 hierarchy
# or overlayfs missing; an extension that cannot intercept here).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
readonly CASES=(sigkill_restarts_within_a_second crash_loop_ends_in_a_failed_unit)
# shellcheck source=e2e-cases.sh
source "$here/e2e-cases.sh"
# shellcheck source=../support/sandbox/systemd-container.sh
source "$here/../support/sandbox/systemd-container.sh"

readonly UNIT=forkgate-extension.service
# Debug lines show the first flow each instance handles.
readonly UNIT_DROP_IN=$'[Service]\nEnvironment=FORKGATE_LOG_LEVEL=debug'
readonly READY_LINE="Proxy started; the extension is ready"
readonly KILLED_LINE="$UNIT: Main process exited, code=killed, status=9/KILL"
readonly REFUSED_LINE="$UNIT: Start request repeated too quickly."

# The unit's journal, systemd's lines and the extension's, in the container.
failure_log() {
  [[ -n $CONTAINER_PID ]] && in_container journalctl --no-pager -o short-precise -u "$UNIT"
}

unit_property() { in_container systemctl show -P "$1" "$UNIT"; }

# A timestamp property of the unit in microseconds since 1970.
unit_timestamp_us() {
  date -d "$(in_container systemctl show -P "$1" --timestamp=us+utc "$UNIT")" +%s%6N
}

# The lines the extension logged in one invocation of the unit.
invocation_log() { in_container journalctl --no-pager -o cat _SYSTEMD_INVOCATION_ID="$1"; }

# Waits up to five seconds for an invocation's log to have a line containing the text.
invocation_wait_for() { sandbox_wait_until 5 invocation_log_has "$1" "$2"; }
invocation_log_has() { invocation_log "$1" | grep -qF -- "$2"; }

# The takeover port an invocation logged at its start.
invocation_takeover_port() {
  invocation_log "$1" | sed -n 's/^Providers created .*; takeover port \([0-9]*\)$/\1/p' | head -1
}

# The laptop's rules of the extension: every line of its chains, both families.
forkgate_rules() { laptop_filter_rules | grep FORKGATE; }
# The ports the laptop's rules redirect taken-over connections to (the takeover chain's: the
# probe's chain, which nothing jumps to, redirects too).
redirect_ports() {
  forkgate_rules | sed -n 's/^-A FORKGATE-TAKEOVER .* REDIRECT --to-ports \([0-9]*\).*/\1/p' |
    sort -u | tr '\n' ' '
}

# Brings the container up and starts the unit in it; skips where the container cannot run or
# the extension cannot intercept.
start_unit_in_container() {
  local reason
  if reason=$(container_missing); then
    skip "no container here: $reason"
  fi
  container_up "$UNIT" "$UNIT_DROP_IN" || return 1
  unit_start
}

unit_start() {
  local started=0 reason
  in_container timeout 30 systemctl start "$UNIT" || started=$?
  reason=$(invocation_log "$(unit_property InvocationID)" | grep -m1 -F "intercepting traffic is")
  if [[ -n $reason ]]; then
    skip "forkgate-extension does not intercept here: $reason"
  fi
  ((started == 0)) && return 0
  echo "--- unit status ---"
  in_container systemctl status --no-pager "$UNIT" | tail -20
  return 1
}

# The state and main process of the unit, "active running 123" once an instance is ready.
unit_state() {
  in_container systemctl show -p ActiveState -p SubState -p MainPID "$UNIT" |
    awk -F= '{value[$1] = $2} END {print value["ActiveState"], value["SubState"], value["MainPID"]}'
}

# Kills the unit's main process with SIGKILL and waits up to ten seconds for systemd to have a
# ready instance with another main process or to give up on the unit. Sets KILLED_PID to the pid
# killed, STARTED_MS and RESTART_MS to the times from the kill to the new instance's start and
# readiness.
kill_main_process() {
  KILLED_PID=$(unit_property MainPID)
  RESTART_MS=
  local host_pid killed_at state tries
  host_pid=$(container_host_pid "$KILLED_PID") || return 1
  # The shell's own kill, so that the time taken is the signal's.
  killed_at=$EPOCHREALTIME
  kill -KILL "$host_pid"
  for ((tries = 0; tries < 200; tries++)); do
    state=$(unit_state)
    [[ $state == "active running "* && $state != "active running $KILLED_PID" ]] && break
    [[ $state == failed* ]] && return 0
    sleep 0.05
  done
  [[ $state == "active running "* ]] || return 1
  killed_at=${killed_at/./}
  STARTED_MS=$((($(unit_timestamp_us ExecMainStartTimestamp) - killed_at) / 1000))
  RESTART_MS=$((($(unit_timestamp_us ActiveEnterTimestamp) - killed_at) / 1000))
}

# Applications of the laptop open one connection after another, at most 300 of them, until
# traffic_stop.
traffic_start() {
  (
    for ((i = 0; i < 300; i++)); do
      [[ -e $SANDBOX_STATE/traffic.stop ]] && break
      app Browser whoami "$SERVER4" 80
      sleep 0.02
    done
  ) >"$SANDBOX_STATE/traffic.out" 2>&1 &
  TRAFFIC_PID=$!
}

traffic_stop() {
  check_true "the traffic ran until the end of the kills" kill -0 "$TRAFFIC_PID"
  touch "$SANDBOX_STATE/traffic.stop"
  wait "$TRAFFIC_PID"
  local connections
  connections=$(grep -c . "$SANDBOX_STATE/traffic.out")
  echo "  connections during the kills: $connections"
  check_true "more than ten connections ran" test "$connections" -gt 10
  grep -v "^path=$VPN4 " "$SANDBOX_STATE/traffic.out" | sort | uniq -c | sed 's/^/    /'
  check "connections not answered through the VPN" 0 \
    "$(grep -vc "^path=$VPN4 " "$SANDBOX_STATE/traffic.out")"
}

# After a restart: the new instance intercepts and its rules took the place of the killed one's.
check_replaced_rules() {
  local rules_before=$1 port_before=$2 invocation port
  invocation=$(unit_property InvocationID)
  check_true "the new instance logged its readiness" invocation_wait_for "$invocation" "$READY_LINE"
  port=$(invocation_takeover_port "$invocation")
  check "the rules redirect to the new instance's port alone" "$port " "$(redirect_ports)"
  check_true "the new port is not the killed instance's ($port_before)" \
    test "$port" != "$port_before"
  check "as many rules as the first instance's, not twice as many" "$rules_before" \
    "$(forkgate_rules | grep -c '^-A')"
  check "a new connection is answered through the VPN" "$VPN4" \
    "$(field path "$(app Browser whoami "$SERVER4" 80)")"
  check_true "the new instance handled a flow" \
    invocation_wait_for "$invocation" "First flow handled at"
}

check_stop_removes_rules() {
  check_true "systemctl stop ends the unit" in_container timeout 30 systemctl stop "$UNIT"
  check "the unit is inactive after its stop" "inactive dead 0" "$(unit_state)"
  check "no rule of the extension is left in the laptop" 0 "$(forkgate_rules | grep -c .)"
}

# ---- the cases ----

case_sigkill_restarts_within_a_second() {
  check_true "systemd in the container started the unit" start_unit_in_container || return
  check "systemd-analyze verify finds nothing to say about the installed unit" "" \
    "$(in_container systemd-analyze verify "/usr/lib/systemd/system/$UNIT" 2>&1)"
  local rules_before port kill started=() ready=()
  rules_before=$(forkgate_rules | grep -c '^-A')
  check_true "the first instance installed its rules" test "$rules_before" -gt 0
  traffic_start
  for ((kill = 1; kill <= 3; kill++)); do
    sleep 0.5 # connections reach the ready instance
    port=$(invocation_takeover_port "$(unit_property InvocationID)")
    kill_main_process
    check_true "kill $kill: a new instance is ready" test -n "$RESTART_MS"
    [[ -n $RESTART_MS ]] || break
    echo "  kill $kill: pid $KILLED_PID killed, pid $(unit_property MainPID) started" \
      "${STARTED_MS} ms and ready ${RESTART_MS} ms later"
    started+=("$STARTED_MS")
    ready+=("$RESTART_MS")
    check_replaced_rules "$rules_before" "$port"
  done
  traffic_stop
  check "systemd saw every kill" "${#ready[@]}" \
    "$(in_container journalctl --no-pager -o cat -u "$UNIT" | grep -cxF "$KILLED_LINE")"
  check "systemd restarted the unit after every kill" "${#ready[@]}" "$(unit_property NRestarts)"
  local started_ms
  started_ms=$(sandbox_median "${started[@]}")
  echo "  kill to start: ${started[*]} ms, median ${started_ms} ms;" \
    "kill to ready: ${ready[*]} ms, median $(sandbox_median "${ready[@]}") ms"
  # The restart is the unit's to make; the new instance's way to readiness (its rules replaced)
  # is the extension's start, which the load of the machine stretches.
  check_true "the median from kill to the new instance's start is below 1 s" \
    test "${started_ms:-1000}" -lt 1000
  check_stop_removes_rules
}

case_crash_loop_ends_in_a_failed_unit() {
  check_true "systemd in the container started the unit" start_unit_in_container || return
  local burst rules_before kill port
  burst=$(unit_property StartLimitBurst)
  check_true "the unit limits its starts (StartLimitBurst=$burst)" test "$burst" -gt 0
  rules_before=$(forkgate_rules | grep -c '^-A')
  # The first start and burst - 1 restarts are allowed within the interval; the start after the
  # next kill is not.
  for ((kill = 1; kill <= burst; kill++)); do
    kill_main_process || break
    [[ -n $RESTART_MS ]] || break
  done
  check "the kill that ends the unit is kill $burst" "$burst" "$kill"
  check "the unit failed" failed "$(unit_property ActiveState)"
  check "systemd refused the start after the last kill, once" 1 \
    "$(in_container journalctl --no-pager -o cat -u "$UNIT" | grep -cxF "$REFUSED_LINE")"
  # The restart after the last kill was scheduled, and its start refused.
  check "systemd scheduled a restart after every kill" "$burst" "$(unit_property NRestarts)"
  check "the killed instance's rules are left" "$rules_before" "$(forkgate_rules | grep -c '^-A')"
  check "with the killed instance's rules left, a new flow passes" "$VPN4" \
    "$(field path "$(app Browser whoami "$SERVER4" 80)")"
  port=$(redirect_ports)
  in_container systemctl reset-failed "$UNIT"
  check_true "after reset-failed the unit starts again" unit_start || return
  check_replaced_rules "$rules_before" "${port% }"
  check_stop_removes_rules
}

run_case "${1:-}" nsenter pivot_root systemd systemctl journalctl cmake
