#!/usr/bin/env bash
# The extension's start measured in the sandbox network (tests/support/sandbox): one run, as root,
# starts forkgate-extension BENCH_STARTS times (10) in each of two ways and prints the median and
# the spread of the time from its exec to "Proxy started; the extension is ready":
#   - clean: the one before it stopped with TERM, so no rules are left to remove;
#   - after a kill: the one before it was killed with KILL, as a crash leaves it (the rules of the
#     killed run are still there), the way systemd restarts it.
# The exec time is taken by a launcher that notes the time and then replaces itself with the
# extension; the ready time is the log line's own (milliseconds).
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
source tests/support/sandbox/build-and-load.sh

starts=${BENCH_STARTS:-10}

trap sandbox_down EXIT
trap 'exit 130' INT TERM
sandbox_up || exit 1

readonly EXEC_TIMES="$SANDBOX_STATE/exec-times"
readonly LAUNCHER="$SANDBOX_STATE/timed-extension"
real_extension=$(readlink -f "$FORKGATE_EXTENSION")
# Outside /tmp, which the extension's own /tmp hides; the launcher is copied by ext_start.
install -m 0755 "$real_extension" "$SANDBOX_STATE/forkgate-extension"
cat >"$LAUNCHER" <<LAUNCHER
#!/bin/bash
echo "\$EPOCHREALTIME" >>"$EXEC_TIMES"
exec "$SANDBOX_STATE/forkgate-extension" "\$@"
LAUNCHER
chmod 0755 "$LAUNCHER"
FORKGATE_EXTENSION=$LAUNCHER

write_rules '{"rules":{"com.example.mail":"direct","com.example.browser":"vpn",
  "com.example.torrent":"block"},"blockedApps":["com.example.torrent"],"vpnConnected":true}'

readonly READY_LINE="Proxy started; the extension is ready"

# Starts the extension once; sets TOOK_MS to the milliseconds from its exec to the ready line, or
# empties it if it was not ready within 10 s. Not in a subshell, which would keep EXT_PID.
start_once() {
  TOOK_MS=
  ext_start
  ext_wait_for "$READY_LINE" 10 || return 0
  local stamp ready exec_at
  stamp=$(ext_log | grep -m1 -F "$READY_LINE" | cut -c1-23)
  ready=$(date -d "$stamp" +%s%3N)
  exec_at=$(tail -1 "$EXEC_TIMES")
  exec_at=${exec_at/./}
  TOOK_MS=$((ready - exec_at / 1000))
}

measure() {
  local stop_with=$1 times=() i
  # The first start of each kind is not counted: it finds what the previous kind left.
  start_once
  { ext_stop "$stop_with"; } 2>/dev/null
  for ((i = 0; i < starts; i++)); do
    start_once
    { ext_stop "$stop_with"; } 2>/dev/null
    [[ -n $TOOK_MS ]] || {
      echo "  a start was not ready within 10 s: $(ext_log | tail -1)" >&2
      continue
    }
    times+=("$TOOK_MS")
  done
  ((${#times[@]})) || return 0
  printf '%-34s median %4s ms   (%s)\n' "$2" "$(sandbox_median "${times[@]}")" "${times[*]}"
}

echo
echo "Exec to ready, $starts starts each ($(nproc) cores, $(uname -r))"
measure TERM "clean start"
measure KILL "start after a kill"
