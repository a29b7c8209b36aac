#!/usr/bin/env bash
# Load run of forkgate-sim: a generated scenario of FLOWS flows (default 100000), half of them
# proxy flows and half filter flows, a tenth of all flows direct sessions that carry data both
# ways, time moving on every 100 flows. Prints the wall time, flows per second and the peak
# resident memory measured by /usr/bin/time -v, with the events going to /dev/null.
#   bench/sim/flow-load.sh [FLOWS] [FORKGATE_SIM]
set -euo pipefail
cd "$(dirname "$0")/../.."

flows=${1:-100000}
tool=${2:-build/default/tools/forkgate-sim}
if [ ! -x "$tool" ]; then
  cmake -S . -B build/default -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  ninja -C build/default forkgate-sim >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
scenario=$work/scenario.json

# Flow i of every ten: 0 direct session with data, 1-4 proxy flows (VPN-routed, blocked, helper,
# UDP), 5-9 filter flows (watched with outbound data, blocked UDP, DNS of a blocked app, an app
# in no set, a flow without a token).
awk -v flows="$flows" 'BEGIN {
  print "{\"processes\": ["
  print "  {\"pid\": 700, \"ppid\": 1, \"euid\": 501, \"path\": \"/Applications/Mail.app/Contents/MacOS/Mail\"},"
  print "  {\"pid\": 710, \"ppid\": 1, \"euid\": 501, \"path\": \"/Applications/Safari.app/Contents/MacOS/Safari\"},"
  print "  {\"pid\": 711, \"ppid\": 710, \"euid\": 501, \"path\": \"/usr/local/bin/fetch-helper\"},"
  print "  {\"pid\": 720, \"ppid\": 1, \"euid\": 501, \"path\": \"/Applications/Transmission.app/Contents/MacOS/Transmission\"},"
  print "  {\"pid\": 730, \"ppid\": 1, \"euid\": 501, \"path\": \"/Applications/Notes.app/Contents/MacOS/Notes\"}],"
  print " \"bundles\": {\"/Applications/Mail.app\": \"com.apple.mail\", \"/Applications/Safari.app\": \"com.apple.Safari\","
  print "   \"/Applications/Transmission.app\": \"org.m0k.transmission\", \"/Applications/Notes.app\": \"com.apple.Notes\"},"
  print " \"interfaces\": [{\"name\": \"en0\", \"type\": \"wifi\", \"addresses\": [\"192.168.1.20\"]},"
  print "   {\"name\": \"utun3\", \"type\": \"other\", \"addresses\": [\"10.8.0.2\"]}],"
  print " \"path\": [\"utun3\", \"en0\"],"
  print " \"providerConfiguration\": {\"rules\": {\"com.apple.mail\": \"direct\", \"com.apple.Safari\": \"vpn\"},"
  print "   \"blockedApps\": [\"org.m0k.transmission\"], \"vpnFallback\": \"block\", \"vpnConnected\": true},"
  print " \"steps\": ["
  print "  {\"startFilter\": {}},"
  print "  {\"startProxy\": {}},"
  for (i = 0; i < flows; i++) {
    kind = i % 10
    id = "\"f" i "\""
    host = "\"10." int(i / 65536) % 256 "." int(i / 256) % 256 "." i % 256 "\""
    if (kind == 0) {
      print "  {\"proxyFlow\": {\"id\": " id ", \"signingIdentifier\": \"com.apple.mail\", \"pid\": 700, \"host\": " host ", \"port\": \"993\"}},"
      print "  {\"connection\": {\"flow\": " id ", \"state\": \"ready\"}},"
      print "  {\"appSend\": {\"flow\": " id ", \"bytes\": 1024}},"
      print "  {\"remoteSend\": {\"flow\": " id ", \"bytes\": 4096, \"complete\": true}},"
      print "  {\"appClose\": {\"flow\": " id "}},"
    } else if (kind == 1) {
      print "  {\"proxyFlow\": {\"id\": " id ", \"signingIdentifier\": \"com.apple.Safari\", \"pid\": 710, \"host\": " host ", \"port\": \"443\"}},"
    } else if (kind == 2) {
      print "  {\"proxyFlow\": {\"id\": " id ", \"signingIdentifier\": \"org.m0k.transmission\", \"pid\": 720, \"host\": " host ", \"port\": \"6969\"}},"
    } else if (kind == 3) {
      print "  {\"proxyFlow\": {\"id\": " id ", \"signingIdentifier\": \"io.example.fetch-helper\", \"pid\": 711, \"host\": " host ", \"port\": \"443\"}},"
    } else if (kind == 4) {
      print "  {\"proxyFlow\": {\"id\": " id ", \"protocol\": \"udp\", \"signingIdentifier\": \"com.apple.Safari\", \"pid\": 710}},"
    } else if (kind == 5) {
      print "  {\"filterFlow\": {\"id\": " id ", \"pid\": 710, \"host\": " host ", \"port\": \"443\"}},"
      print "  {\"outboundData\": {\"flow\": " id ", \"offset\": 0, \"bytes\": 517}},"
    } else if (kind == 6) {
      print "  {\"filterFlow\": {\"id\": " id ", \"pid\": 720, \"socketType\": 2, \"host\": " host ", \"port\": \"6881\"}},"
    } else if (kind == 7) {
      print "  {\"filterFlow\": {\"id\": " id ", \"pid\": 720, \"socketType\": 2, \"host\": \"192.168.1.1\", \"port\": \"53\"}},"
    } else if (kind == 8) {
      print "  {\"filterFlow\": {\"id\": " id ", \"pid\": 730, \"host\": " host ", \"port\": \"443\"}},"
    } else {
      print "  {\"filterFlow\": {\"id\": " id ", \"auditToken\": null, \"host\": " host ", \"port\": \"80\"}},"
    }
    if (i % 100 == 99) print "  {\"advance\": 0.01},"
  }
  print "  {\"advance\": 2.0},"
  print "  {\"dumpState\": {}}"
  print "]}"
}' >"$scenario"

/usr/bin/time -v "$tool" "$scenario" >/dev/null 2>"$work/time" || { cat "$work/time" >&2; exit 1; }
"$tool" "$scenario" | tail -1 | cut -c1-400 >"$work/state"
seconds=$(awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s }' "$work/time")
rss_kb=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time")
awk -v flows="$flows" -v s="$seconds" -v kb="$rss_kb" 'BEGIN {
  printf "flows: %d\nwall time: %.2f s\nflows per second: %.0f\npeak RSS: %.1f MB\n", flows, s, flows / s, kb / 1024
}'
echo "final state event (start): $(cat "$work/state")"
