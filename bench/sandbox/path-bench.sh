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
set -uo pipefail
cd "$(dirname "$0")/../.."
source tests/support/sandbox/build-and-load.sh

direct_bytes=${BENCH_DIRECT_BYTES:-1000000000}
vpn_bytes=${BENCH_VPN_BYTES:-200000000}
connects=${BENCH_CONNECTS:-500}
flows=${BENCH_FLOWS:-5000}
parallel=${BENCH_PARALLEL:-64}
readonly RELAY_PORT=7100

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

# ---- no extension ----
direct_route_without_extension add
result[direct_bulk_none]=$(upload Mail "$direct_bytes")
result[direct_latency_none]=$(app Mail latency "$SERVER4" 80 "$connects")
result[direct_flows_none]=$(flow_rate Mail)
direct_route_without_extension del
result[vpn_bulk_none]=$(upload Browser "$vpn_bytes")
result[vpn_latency_none]=$(app Browser latency "$SERVER4" 80 "$connects")
result[vpn_flows_none]=$(flow_rate Browser)

# socat relaying the direct path, one connection, with its CPU time.
# The wrapper reads its children's CPU time (cutime, cstime) once socat has ended.
in_ns "$LAPTOP" bash -c 'socat -b65536 "$1" "$2"
  read -r -a stat </proc/$$/stat
  echo $(((stat[15] + stat[16]))) >"$3"' socat-relay \
  "TCP-LISTEN:$RELAY_PORT,bind=127.0.0.1,reuseaddr" \
  "TCP4:$SERVER4:9000,so-bindtodevice=phys0,setsockopt-int=1:36:$((BYPASS_MARK))" \
  "$SANDBOX_STATE/socat.ticks" &
relay=$!
sleep 0.3
socat_out=$(app Mail bulk 127.0.0.1 "$RELAY_PORT" "$direct_bytes" fast)
wait "$relay"
result[direct_bulk_socat]=$(field gbps "$socat_out")
socat_seconds=$(field seconds "$socat_out")
socat_cpu=$(awk -v hz="$(getconf CLK_TCK)" '{print $1 / hz}' "$SANDBOX_STATE/socat.ticks")

# ---- through the extension ----
write_rules '{"rules":{"com.example.mail":"direct","com.example.browser":"vpn",
  "com.example.torrent":"block"},"blockedApps":["com.example.torrent"],"vpnConnected":true}'
ext_start
if intercepts=$(ext_intercepts); then
  before=$(cpu_seconds "$EXT_PID")
  direct_out=$(app Mail bulk "$SERVER4" 9000 "$direct_bytes" fast)
  after=$(cpu_seconds "$EXT_PID")
  result[direct_bulk_ext]=$(field gbps "$direct_out")
  ext_cpu=$(awk -v a="$after" -v b="$before" 'BEGIN {print a - b}')
  ext_seconds=$(field seconds "$direct_out")
  result[vpn_bulk_ext]=$(upload Browser "$vpn_bytes")
  result[direct_latency_ext]=$(app Mail latency "$SERVER4" 80 "$connects")
  result[vpn_latency_ext]=$(app Browser latency "$SERVER4" 80 "$connects")
  result[block_latency_ext]=$(app Torrent latency "$SERVER4" 80 "$connects")
  result[direct_flows_ext]=$(flow_rate Mail)
  result[vpn_flows_ext]=$(flow_rate Browser)
fi

# ---- the table ----
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b + 0 == 0) print "-"; else printf "%.2fx", a / b }'; }
per_gbit() {
  # CPU share of one core per Gbit/s: CPU seconds / wall seconds / Gbit/s.
  awk -v cpu="$1" -v wall="$2" -v gbps="$3" 'BEGIN {
    if (wall + 0 == 0 || gbps + 0 == 0) print "-"; else printf "%.0f%% of a core", 100 * cpu / wall / gbps }'
}
row() { printf '%-44s %16s %16s %8s\n' "$@"; }
latency_row() {
  local name=$1 with=$2 without=$3 percentile a b
  for percentile in p50 p99; do
    a=$(field "${percentile}_us" "$with")
    b=$(field "${percentile}_us" "$without")
    row "$name $percentile (us)" "${a:--}" "${b:--}" "$(ratio "$a" "$b")"
  done
}

echo
echo "The real path measured ($(nproc) cores, $(uname -r))"
if [[ -z ${result[direct_bulk_ext]:-} ]]; then
  echo "forkgate-extension does not intercept here ($intercepts): only the paths without it are shown."
fi
row "measure" "extension" "no extension" "ratio"
row "direct bulk, one flow, $((direct_bytes / 1000000)) MB (Gbit/s)" "${result[direct_bulk_ext]:--}" \
  "${result[direct_bulk_none]}" "$(ratio "${result[direct_bulk_ext]:-}" "${result[direct_bulk_none]}")"
row "  socat -b65536 relaying it (Gbit/s)" "${result[direct_bulk_socat]}" "${result[direct_bulk_none]}" \
  "$(ratio "${result[direct_bulk_socat]}" "${result[direct_bulk_none]}")"
row "  extension vs socat (Gbit/s)" "${result[direct_bulk_ext]:--}" "${result[direct_bulk_socat]}" \
  "$(ratio "${result[direct_bulk_ext]:-}" "${result[direct_bulk_socat]}")"
row "  relay CPU per Gbit/s: extension, socat" \
  "$(per_gbit "${ext_cpu:-0}" "${ext_seconds:-0}" "${result[direct_bulk_ext]:-0}")" \
  "$(per_gbit "$socat_cpu" "$socat_seconds" "${result[direct_bulk_socat]}")" ""
row "vpn bulk, watched, $((vpn_bytes / 1000000)) MB (Gbit/s)" "${result[vpn_bulk_ext]:--}" \
  "${result[vpn_bulk_none]}" "$(ratio "${result[vpn_bulk_ext]:-}" "${result[vpn_bulk_none]}")"
latency_row "vpn connect-to-first-byte" "${result[vpn_latency_ext]:-}" "${result[vpn_latency_none]}"
latency_row "direct connect-to-first-byte" "${result[direct_latency_ext]:-}" \
  "${result[direct_latency_none]}"
latency_row "block to refusal (vs vpn, none)" "${result[block_latency_ext]:-}" \
  "${result[vpn_latency_none]}"
row "vpn new flows/s, $parallel at once, all answered" "${result[vpn_flows_ext]:--}" \
  "${result[vpn_flows_none]}" "$(ratio "${result[vpn_flows_ext]:-}" "${result[vpn_flows_none]}")"
row "direct new flows/s, $parallel at once, all answered" "${result[direct_flows_ext]:--}" \
  "${result[direct_flows_none]}" "$(ratio "${result[direct_flows_ext]:-}" "${result[direct_flows_none]}")"
