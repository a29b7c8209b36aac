#!/usr/bin/env bash
# What a local user's flood of new flows costs another user, in the sandbox network
# (tests/support/sandbox): one run, as root, measures another user's connect-to-first-byte (a
# vpn application, BENCH_CONNECTS connections one after another, 500) with the extension
# running, in BENCH_RUNS rounds (3), each without a flood and then while `nobody` floods
# (flooder_start in sandbox-network.sh; FLOOD_RATE 100000 a second, here for FLOOD_SECONDS 3), and
# prints the medians, their ratio (target: within 2x) and the machine's load. BENCH_CORES (a
# taskset list, "2,3") confines the whole run to those cores. tests/e2e/flood-tests.sh checks
# that nothing of a blocked application gets through meanwhile.
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
: "${FLOOD_SECONDS:=3}"
source tests/support/sandbox/build-and-load.sh

connects=${BENCH_CONNECTS:-500}
runs=${BENCH_RUNS:-3}
readonly OTHER_UID=64000
if [[ -n ${BENCH_CORES:-} ]]; then
  taskset -p -c "$BENCH_CORES" $$ >/dev/null || exit 1
fi
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

trap sandbox_down EXIT
trap 'exit 130' INT TERM
sandbox_up || exit 1

# The browser, run by a user other than the flooder.
other_user_latency() {
  in_sandbox_cgroup ip netns exec "$LAPTOP" timeout 120 setpriv --reuid="$OTHER_UID" \
    --regid="$OTHER_UID" --clear-groups -- \
    "$SANDBOX_STATE/Applications/Browser.app/Contents/MacOS/Browser" latency "$SERVER4" 80 \
    "$connects"
}

# The flood's flows leave the laptop's connection tracking 2 s after their datagram instead of
# 30 s, so that a round's flood is gone when the next round measures without one (a table that
# full slows every new connection, the quiet ones too).
in_ns "$LAPTOP" sysctl -qw net.netfilter.nf_conntrack_udp_timeout=2
write_rules '{"rules":{"com.example.browser":"vpn"},"vpnConnected":true}'
ext_start
reason=$(ext_intercepts) || {
  echo "forkgate-extension does not intercept here: $reason" >&2
  exit 1
}
declare -a quiet flooded ratios
for ((round = 1; round <= runs; round++)); do
  out=$(other_user_latency)
  quiet+=("$(field p50_us "$out")")
  flooder_start
  # The measure begins once the flood is under way.
  sleep 0.5
  out=$(other_user_latency)
  flooder_wait
  flood=$(cat "$SANDBOX_STATE/flooder.out")
  sleep 3
  flooded+=("$(field p50_us "$out")")
  ratios+=("$(awk -v a="${flooded[-1]}" -v b="${quiet[-1]}" \
    'BEGIN {if (b > 0) printf "%.2f", a / b}')")
  echo "round $round: p50 ${quiet[-1]} us quiet, ${flooded[-1]} us flooded" \
    "($(field answered "$out") answered); flood: $flood" >&2
done
ext_stop
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

echo
cores=$([[ -n ${BENCH_CORES:-} ]] && echo ", everything on cores $BENCH_CORES")
echo "Another user's connect under a flood ($(nproc) cores$cores);" \
  "medians of $runs rounds; flood $FLOOD_RATE/s asked"
echo "load average before: $load_before, after: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-44s %10s %10s %8s\n' measure flooded quiet ratio
printf '%-44s %10s %10s %7sx\n' "vpn connect-to-first-byte p50 (us)" "$(median "${flooded[@]}")" \
  "$(median "${quiet[@]}")" "$(median "${ratios[@]}")"
