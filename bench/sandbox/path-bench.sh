#!/usr/bin/env bash
# The real path measured, in the sandbox network (tests/support/sandbox): one run, as root, prints
# a table of what the extension costs against the same flows with no extension:
#   - bulk throughput of one direct flow through the extension, with no extension (the same flow
#     leaving on the physical link by a route), and through `socat -b65536` relaying it the way the
#     extension does (a local listener, a connection bound to phys0 with the bypass mark), with the
#     relay's CPU per Gbit/s, the extension's and socat's;
#   - bulk throughput of one vpn flow (declined by the proxy, watched by the filter) against none;
#   - connect-to-first-byte p50/p99 for vpn, direct and block (for block: to the refusal) against
#     the same connection with no extension;
#   - new flows per second, short connections many at once, every one answered, vpn and direct.
# The sandbox's relay bench (bench/linux/connection_relay_bench) measures the relay alone in three
# namespaces; this one puts the whole extension on the path. Sizes: BENCH_DIRECT_BYTES (1 GB),
# BENCH_VPN_BYTES (200 MB), BENCH_CONNECTS (500), BENCH_FLOWS (5000), BENCH_PARALLEL (64).
#
# One bulk transfer lasts about a second, and on a shared machine one sample of each path tells
# more about the neighbours than about the relay: the direct bulk flow is measured in
# BENCH_RUNS (5) rounds, each with no extension, then socat, then a fresh extension, and the table
# shows the medians, the ratios being the medians of each round's own ratio. With four cores or
# more the sender, the relay (socat, or every thread of the extension) and the server are pinned
# to cores 2, 1 and 3 during these rounds, as in the relay bench, so that neither relay meets the
# sender or the server on its core by chance; BENCH_PIN=0 leaves them to the scheduler. The cores
# are BENCH_RELAY_CORE (1), BENCH_CLIENT_CORE (2) and BENCH_SERVER_CORE (3). BENCH_CORES (a
# taskset list, "2,3") instead confines the whole run to those cores, the extension, the
# applications and the servers alike, for a figure of what a small machine does.
#
# The connect latencies and flow rates are measured in BENCH_RUNS rounds too, each with no
# extension and then with a fresh one, so that both meet the same machine. Every connection leaves
# a socket in TIME_WAIT for a minute, and thousands of them make every connect() slower, with or
# without the extension: before each of these figures the run waits (at most 65 s) until the
# laptop holds fewer than BENCH_TIME_WAIT_BOUND (3000) of them, and the table shows the most
# any measure of the figure began with. The machine's load average is printed with the table.
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
source tests/support/sandbox/build-and-load.sh

direct_bytes=${BENCH_DIRECT_BYTES:-1000000000}
vpn_bytes=${BENCH_VPN_BYTES:-200000000}
connects=${BENCH_CONNECTS:-500}
flows=${BENCH_FLOWS:-5000}
parallel=${BENCH_PARALLEL:-64}
runs=${BENCH_RUNS:-5}
pin=${BENCH_PIN:-1}
time_wait_bound=${BENCH_TIME_WAIT_BOUND:-3000}
readonly RELAY_PORT=7100
readonly RELAY_CORE=${BENCH_RELAY_CORE:-1} CLIENT_CORE=${BENCH_CLIENT_CORE:-2}
readonly SERVER_CORE=${BENCH_SERVER_CORE:-3}
max_core=$(printf '%s\n' "$RELAY_CORE" "$CLIENT_CORE" "$SERVER_CORE" | sort -n | tail -1)
((pin && $(nproc) > max_core)) || pin=0
if [[ -n ${BENCH_CORES:-} ]]; then
  # Everything this run starts inherits the cores.
  taskset -p -c "$BENCH_CORES" $$ >/dev/null || exit 1
  pin=0
fi
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

trap sandbox_down EXIT
trap 'exit 130' INT TERM
sandbox_up || exit 1

# CPU seconds (user + system) a process has used so far.
cpu_seconds() {
  awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$1/stat" 2>/dev/null || echo 0
}

# With no extension, a route of the server through the physical link puts a plain flow on the
# path a direct flow takes.
direct_route_without_extension() {
  in_ns "$LAPTOP" ip route "$1" "$SERVER4/32" via 198.18.1.1 dev phys0
}

upload() { field gbps "$(app "$1" bulk "$SERVER4" 9000 "$2" fast)"; }

# New flows per second of an application, and how many were not answered if any were not.
flow_rate() {
  local out failed
  out=$(app "$1" flood "$SERVER4" 80 "$flows" "$parallel")
  failed=$(($(field failed "$out") + $(field unfinished "$out")))
  if ((failed)); then echo "$(field flows_per_second "$out")($failed lost)"; else field flows_per_second "$out"; fi
}

declare -A result

# Every thread of the process PID on CORE, when pinning.
pin_process() { ((pin)) && taskset -a -p -c "$2" "$1" >/dev/null; }
# The command, with its children, on the sender's core when pinning.
as_sender() { ( ((pin)) && taskset -p -c "$CLIENT_CORE" "$BASHPID" >/dev/null; "$@"); }
# The test server, started by a subshell of the sandbox whose pid it recorded.
sandbox_server_pid() {
  local pid
  while read -r pid; do
    pgrep -P "$pid" -x sandbox-server && return
  done <"$SANDBOX_STATE/pids"
}
median() { printf '%s\n' "$@" | grep -v '^-*$' | sort -g | awk '{v[NR] = $1}
  END { if (NR == 0) print ""; else if (NR % 2) print v[(NR + 1) / 2];
        else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio_of() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b + 0 == 0) print ""; else printf "%.3f", a / b }'; }
# CPU share of one core per Gbit/s: CPU seconds / wall seconds / Gbit/s.
share_per_gbit() {
  awk -v cpu="$1" -v wall="$2" -v gbps="$3" 'BEGIN {
    if (wall + 0 == 0 || gbps + 0 == 0) print ""; else printf "%.2f", 100 * cpu / wall / gbps }'
}

# Each direct bulk transfer below sets bulk_gbps, and for a relay bulk_share, its CPU share of a
# core per Gbit/s; none runs in a command substitution, whose output the daemons it starts in
# the background would hold open.

# With no extension: a route of the server through the physical link puts a plain flow on the
# path a direct flow takes.
direct_bulk_none() {
  direct_route_without_extension add
  bulk_gbps=$(field gbps "$(as_sender app Mail bulk "$SERVER4" 9000 "$direct_bytes" fast)")
  direct_route_without_extension del
}

# Through socat relaying the direct path the way the extension does (a local listener, a
# connection bound to phys0 with the bypass mark). The wrapper reads its child's CPU time (cutime,
# cstime) once socat has ended.
direct_bulk_socat() {
  local relay out pinned=()
  ((pin)) && pinned=(taskset -c "$RELAY_CORE")
  in_ns "$LAPTOP" bash -c '"${@:4}" socat -b65536 "$1" "$2"
    read -r -a stat </proc/$$/stat
    echo $(((stat[15] + stat[16]))) >"$3"' socat-relay \
    "TCP-LISTEN:$RELAY_PORT,bind=127.0.0.1,reuseaddr" \
    "TCP4:$SERVER4:9000,so-bindtodevice=phys0,setsockopt-int=1:36:$((BYPASS_MARK))" \
    "$SANDBOX_STATE/socat.ticks" "${pinned[@]}" &
  relay=$!
  sleep 0.3
  out=$(as_sender app Mail bulk 127.0.0.1 "$RELAY_PORT" "$direct_bytes" fast)
  wait "$relay"
  bulk_gbps=$(field gbps "$out")
  bulk_share=$(share_per_gbit "$(awk -v hz="$(getconf CLK_TCK)" '{print $1 / hz}' \
    "$SANDBOX_STATE/socat.ticks")" "$(field seconds "$out")" "$bulk_gbps")
}

# Through a fresh extension, all its threads' CPU time over the transfer; nothing when it does
# not intercept, and the reason in $SANDBOX_STATE/intercepts.
direct_bulk_ext() {
  local before after out
  bulk_gbps='' bulk_share=''
  ext_start
  if ext_intercepts >"$SANDBOX_STATE/intercepts"; then
    pin_process "$EXT_PID" "$RELAY_CORE"
    before=$(cpu_seconds "$EXT_PID")
    out=$(as_sender app Mail bulk "$SERVER4" 9000 "$direct_bytes" fast)
    after=$(cpu_seconds "$EXT_PID")
    bulk_gbps=$(field gbps "$out")
    bulk_share=$(share_per_gbit "$(awk -v a="$after" -v b="$before" 'BEGIN {print a - b}')" \
      "$(field seconds "$out")" "$bulk_gbps")
  fi
  ext_stop
}

write_rules '{"rules":{"com.example.mail":"direct","com.example.browser":"vpn",
  "com.example.torrent":"block"},"blockedApps":["com.example.torrent"],"vpnConnected":true}'

# ---- the direct bulk flow, in rounds ----
if ((pin)); then
  server_pid=$(sandbox_server_pid)
  server_cores=$(taskset -p "$server_pid" | awk '{print $NF}')
  pin_process "$server_pid" "$SERVER_CORE"
fi
declare -a none_gbps socat_gbps socat_share ext_gbps ext_share ext_vs_socat ext_vs_none socat_vs_none
for ((round = 1; round <= runs; round++)); do
  direct_bulk_none
  none=$bulk_gbps
  direct_bulk_socat
  socat=$bulk_gbps socat_cpu=$bulk_share
  direct_bulk_ext
  ext=$bulk_gbps ext_cpu=$bulk_share
  echo "round $round: Gbit/s none=${none:--} socat=${socat:--} extension=${ext:--}," \
    "% of a core per Gbit/s socat=${socat_cpu:--} extension=${ext_cpu:--}" >&2
  none_gbps+=("$none") socat_gbps+=("$socat") socat_share+=("$socat_cpu")
  ext_gbps+=("$ext") ext_share+=("$ext_cpu")
  ext_vs_socat+=("$(ratio_of "$ext" "$socat")") ext_vs_none+=("$(ratio_of "$ext" "$none")")
  socat_vs_none+=("$(ratio_of "$socat" "$none")")
done
((pin)) && taskset -a -p "$server_cores" "$server_pid" >/dev/null
result[direct_bulk_none]=$(median "${none_gbps[@]}")
result[direct_bulk_socat]=$(median "${socat_gbps[@]}")
result[direct_bulk_ext]=$(median "${ext_gbps[@]}")

# ---- connect latency and flow rates, in rounds: no extension, then a fresh extension ----
time_wait_count() { in_ns "$LAPTOP" ss -Htan state time-wait | wc -l; }
# Waits until the laptop's TIME_WAIT sockets are below the bound (they last 60 s) and records the
# most the measures of FIGURE began with.
declare -A time_wait
drain_time_wait() {
  local tries count
  for ((tries = 0; tries < 650; tries++)); do
    count=$(time_wait_count)
    ((count < time_wait_bound)) && break
    sleep 0.1
  done
  ((count > ${time_wait[$1]:-0})) && time_wait[$1]=$count
  return 0
}
# Appends the output of the command, run once the TIME_WAIT sockets have drained, to the samples
# of FIGURE (one word each, its spaces turned into commas).
declare -A samples
sample() {
  local figure=$1 out
  shift
  drain_time_wait "$figure"
  out=$("$@")
  samples[$figure]+="${out// /,} "
}
# A field of every sample of a figure, one a line.
fields_of() {
  local entry
  for entry in ${samples[$1]:-}; do field "$2" "${entry//,/ }"; done
}
# The samples of a flow-rate figure without their "(N lost)", and the lost flows of all of them.
flow_rates_of() {
  local entry
  for entry in ${samples[$1]:-}; do echo "${entry%%(*}"; done
}
lost_of() {
  local entry lost=0
  for entry in ${samples[$1]:-}; do
    [[ $entry == *"lost)"* ]] && lost=$((lost + $(sed 's/.*(\([0-9]*\),lost).*/\1/' <<<"$entry")))
  done
  echo "$lost"
}

intercepted=0
for ((round = 1; round <= runs; round++)); do
  direct_route_without_extension add
  sample direct_latency_none app Mail latency "$SERVER4" 80 "$connects"
  sample direct_flows_none flow_rate Mail
  direct_route_without_extension del
  sample vpn_bulk_none upload Browser "$vpn_bytes"
  sample vpn_latency_none app Browser latency "$SERVER4" 80 "$connects"
  sample vpn_flows_none flow_rate Browser
  ext_start
  if ext_intercepts >"$SANDBOX_STATE/intercepts"; then
    intercepted=1
    sample vpn_bulk_ext upload Browser "$vpn_bytes"
    sample direct_latency_ext app Mail latency "$SERVER4" 80 "$connects"
    sample vpn_latency_ext app Browser latency "$SERVER4" 80 "$connects"
    sample block_latency_ext app Torrent latency "$SERVER4" 80 "$connects"
    sample direct_flows_ext flow_rate Mail
    sample vpn_flows_ext flow_rate Browser
  fi
  ext_stop
  echo "round $round: latencies and flow rates measured" >&2
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# ---- the table ----
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b + 0 == 0) print "-"; else printf "%.2fx", a / b }'; }
median_ratio() { awk -v r="$(median "$@")" 'BEGIN { if (r == "") print "-"; else printf "%.2fx", r }'; }
share() { awk -v s="$1" 'BEGIN { if (s == "") print "-"; else printf "%.1f%% of a core", s }'; }
row() { printf '%-44s %16s %16s %8s %12s\n' "$@"; }
tw() { echo "${time_wait[$1]:-0}/${time_wait[$2]:-0}"; }
latency_row() {
  local name=$1 with=$2 without=$3 percentile a b
  for percentile in p50 p99; do
    a=$(median $(fields_of "$with" "${percentile}_us"))
    b=$(median $(fields_of "$without" "${percentile}_us"))
    row "$name $percentile (us)" "${a:--}" "${b:--}" "$(ratio "$a" "$b")" "$(tw "$with" "$without")"
  done
}
rate_row() {
  local name=$1 with=$2 without=$3 a b lost
  a=$(median $(flow_rates_of "$with"))
  b=$(median $(flow_rates_of "$without"))
  lost=$(($(lost_of "$with") + $(lost_of "$without")))
  ((lost)) && name="$name ($lost lost)"
  row "$name" "${a:--}" "${b:--}" "$(ratio "$a" "$b")" "$(tw "$with" "$without")"
}
# The median of a figure whose samples are plain numbers.
median_of() { median ${samples[$1]:-}; }

echo
echo "The real path measured ($(nproc) cores, $(uname -r)); medians of $runs rounds$( ((pin)) && echo ", direct bulk pinned")$([[ -n ${BENCH_CORES:-} ]] && echo ", everything on cores $BENCH_CORES")"
echo "load average before: $load_before, after: $load_after; TIME_WAIT: the most a measure began with (extension/none)"
if ((!intercepted)) || [[ -z ${result[direct_bulk_ext]:-} ]]; then
  echo "forkgate-extension does not intercept here ($(cat "$SANDBOX_STATE/intercepts"): only the paths without it are shown."
fi
row "measure" "extension" "no extension" "ratio" "TIME_WAIT"
row "direct bulk, one flow, $((direct_bytes / 1000000)) MB (Gbit/s)" "${result[direct_bulk_ext]:--}" \
  "${result[direct_bulk_none]:--}" "$(median_ratio "${ext_vs_none[@]}")"
row "  socat -b65536 relaying it (Gbit/s)" "${result[direct_bulk_socat]:--}" \
  "${result[direct_bulk_none]:--}" "$(median_ratio "${socat_vs_none[@]}")"
row "  extension vs socat (Gbit/s)" "${result[direct_bulk_ext]:--}" \
  "${result[direct_bulk_socat]:--}" "$(median_ratio "${ext_vs_socat[@]}")"
row "  relay CPU per Gbit/s: extension, socat" "$(share "$(median "${ext_share[@]}")")" \
  "$(share "$(median "${socat_share[@]}")")" ""
row "vpn bulk, watched, $((vpn_bytes / 1000000)) MB (Gbit/s)" "$(median_of vpn_bulk_ext)" \
  "$(median_of vpn_bulk_none)" "$(ratio "$(median_of vpn_bulk_ext)" "$(median_of vpn_bulk_none)")" \
  "$(tw vpn_bulk_ext vpn_bulk_none)"
latency_row "vpn connect-to-first-byte" vpn_latency_ext vpn_latency_none
latency_row "direct connect-to-first-byte" direct_latency_ext direct_latency_none
latency_row "block to refusal (vs vpn, none)" block_latency_ext vpn_latency_none
rate_row "vpn new flows/s, $parallel at once" vpn_flows_ext vpn_flows_none
rate_row "direct new flows/s, $parallel at once" direct_flows_ext direct_flows_none
