#!/usr/bin/env bash
# The sandbox network of the end-to-end tests, the story and the path benchmark: a laptop, a WAN
# and a VPN gateway, each a network namespace of this run, and the test applications.
#
#   laptop  phys0  198.18.1.2/24  2001:db8:1::2/64  --veth--  wan-l  198.18.1.1  2001:db8:1::1
#           fgvpn0 198.18.50.2/24 2001:db8:50::2/64 (TUN; the default route, metric 50)
#           vpnbr0 198.18.3.2/24 (a bridge over the veth vpnul0 that carries the VPN's UDP)
#   gateway gw-ul  198.18.3.1/24 --veth-- vpnul0 (laptop)
#           fgvpn1 198.18.50.1/24 2001:db8:50::1/64 (TUN), masquerades to the WAN as
#           gw-wan 198.18.2.2/24  2001:db8:2::2/64  --veth--  wan-g  198.18.2.1  2001:db8:2::1
#   wan     lo     198.18.100.1   2001:db8:100::1  (the test servers: sandbox-server)
#
# So a server sees 198.18.1.2 / 2001:db8:1::2 for a flow that left on the physical link and
# 198.18.2.2 / 2001:db8:2::2 for one that went through the VPN. The laptop also has a default
# route on phys0 with metric 500 (what is left when the VPN is down) and routing table 100 with
# the physical link's default routes, looked up for the bypass mark 0x46470001. The VPN's own
# UDP rides a bridge port, so the path monitor sees phys0 as the one wired interface (the bridge
# and the TUN are "other"), and the VPN keeps working while phys0 is down.
#
# Source it and call sandbox_up (with a trap that calls sandbox_down), or run it:
#   sandbox-network.sh selftest      bring it up, check every path with no extension, tear down
#   sandbox-network.sh cleanup       remove what runs that ended uncleanly left behind
# Programs: SANDBOX_BIN (sandbox-server, vpn-forwarder, sandbox-client), FORKGATE_EXTENSION.
# Every name this run makes starts with "fgsbx-<pid>-"; a run's start removes the namespaces
# and state of earlier runs whose process is gone.

readonly SANDBOX_PREFIX=fgsbx
readonly SANDBOX_ID="${SANDBOX_PREFIX}-$$"
readonly LAPTOP="${SANDBOX_ID}-laptop"
readonly WAN="${SANDBOX_ID}-wan"
readonly GATEWAY="${SANDBOX_ID}-gw"
readonly SANDBOX_STATE="/var/tmp/${SANDBOX_ID}"
readonly SERVER4=198.18.100.1
readonly SERVER6=2001:db8:100::1
readonly PHYS4=198.18.1.2
readonly PHYS6=2001:db8:1::2
readonly VPN4=198.18.2.2
readonly VPN6=2001:db8:2::2
readonly BYPASS_MARK=0x46470001
readonly BYPASS_TABLE=100
readonly NOBODY_UID=65534
readonly NOBODY_GID=65534
# The cgroup v2 directory the test applications run in, a child of the hierarchy's root: the
# extension's socket-owner capture watches it alone (never the machine's root cgroup). Empty when
# no cgroup v2 hierarchy is mounted; the extension then names owners from /proc alone.
SANDBOX_CGROUP_ROOT=$(awk '$3 == "cgroup2" {print $2; exit}' /proc/mounts)
readonly SANDBOX_CGROUP_ROOT
readonly SANDBOX_CGROUP=${SANDBOX_CGROUP_ROOT:+$SANDBOX_CGROUP_ROOT/$SANDBOX_ID}
# Every process of the sandbox ends by itself after this long, whatever happens to the run.
readonly SANDBOX_LIFETIME=${SANDBOX_LIFETIME:-1800}

# The test applications: bundle name, bundle identifier.
readonly -A SANDBOX_APPS=(
  [Mail]=com.example.mail
  [Browser]=com.example.browser
  [Torrent]=com.example.torrent
)
# The browser's helper, a program outside any bundle that the browser starts.
readonly BROWSER_HELPER="${SANDBOX_STATE}/helpers/browser-helper"

sandbox_fail() {
  echo "sandbox: $*" >&2
  return 1
}

# Runs a command in a namespace of the sandbox.
in_ns() {
  local ns=$1
  shift
  ip netns exec "$ns" "$@"
}

# Runs a command in the sandbox's cgroup (before `ip netns exec`, which hides the cgroup mount);
# its children stay in it.
in_sandbox_cgroup() {
  if [[ -z $SANDBOX_CGROUP ]]; then
    "$@"
    return
  fi
  bash -c 'echo $$ >"$0/cgroup.procs" && exec "$@"' "$SANDBOX_CGROUP" "$@"
}

sandbox_record_pid() { echo "$1" >>"${SANDBOX_STATE}/pids"; }

# Removes the namespaces and state of runs whose process has ended: a run killed before its trap
# ran leaves them, and names carry the run's pid so a running sandbox of someone else stays.
sandbox_cleanup_stale() {
  local ns owner pid
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep "^${SANDBOX_PREFIX}-[0-9]*-"); do
    owner=${ns#"${SANDBOX_PREFIX}"-}
    owner=${owner%%-*}
    [[ $owner == "$$" ]] || ! kill -0 "$owner" 2>/dev/null || continue
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
  done
  local state
  for state in /var/tmp/"${SANDBOX_PREFIX}"-*; do
    [[ -d $state ]] || continue
    owner=${state##*/"${SANDBOX_PREFIX}"-}
    [[ $owner == "$$" ]] || ! kill -0 "$owner" 2>/dev/null || continue
    sandbox_unmount_under "$state"
    rm -rf "$state"
  done
  [[ -n $SANDBOX_CGROUP_ROOT ]] || return 0
  local cgroup
  for cgroup in "$SANDBOX_CGROUP_ROOT/${SANDBOX_PREFIX}"-*; do
    [[ -d $cgroup ]] || continue
    owner=${cgroup##*/"${SANDBOX_PREFIX}"-}
    [[ $owner == "$$" ]] || ! kill -0 "$owner" 2>/dev/null || continue
    sandbox_remove_cgroup "$cgroup"
  done
}

# Ends the processes left in a cgroup of the sandbox and removes it once they are gone, the
# cgroups below it first (a container's systemd makes its own there).
sandbox_remove_cgroup() {
  local cgroup=$1 pid tries child
  for child in "$cgroup"/*/; do
    [[ -d $child ]] && sandbox_remove_cgroup "${child%/}"
  done
  for ((tries = 0; tries < 50; tries++)); do
    for pid in $(cat "$cgroup/cgroup.procs" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
    rmdir "$cgroup" 2>/dev/null && return 0
    [[ -d $cgroup ]] || return 0
    sleep 0.1
  done
  sandbox_fail "could not remove the cgroup $cgroup"
}

sandbox_unmount_under() {
  local mount
  for mount in $(awk -v root="$1" 'index($2, root) == 1 {print $2}' /proc/mounts | sort -r); do
    umount -l "$mount" 2>/dev/null
  done
}

# The laptop's routes through the VPN: the default route of both families on the TUN; a link
# that goes down loses them.
sandbox_vpn_routes() {
  in_ns "$LAPTOP" ip route replace default dev fgvpn0 metric 50
  in_ns "$LAPTOP" ip -6 route replace default dev fgvpn0 metric 50
}

# The laptop's routes through the physical link: behind the VPN in the main table, and alone in
# the bypass mark's table. A link that goes down loses them.
sandbox_phys_routes() {
  in_ns "$LAPTOP" ip route replace default via 198.18.1.1 dev phys0 metric 500
  in_ns "$LAPTOP" ip -6 route replace default via 2001:db8:1::1 dev phys0 metric 500
  in_ns "$LAPTOP" ip route replace default via 198.18.1.1 dev phys0 table "$BYPASS_TABLE"
  in_ns "$LAPTOP" ip -6 route replace default via 2001:db8:1::1 dev phys0 table "$BYPASS_TABLE"
}

sandbox_build_network() {
  local ns
  for ns in "$LAPTOP" "$WAN" "$GATEWAY"; do
    ip netns add "$ns" || return 1
    in_ns "$ns" ip link set lo up
    # Addresses stay on a link that goes down and up, as they do on a laptop's links.
    in_ns "$ns" sysctl -qw net.ipv6.conf.all.accept_ra=0 net.ipv6.conf.default.accept_ra=0 \
      net.ipv6.conf.all.keep_addr_on_down=1 net.ipv6.conf.default.keep_addr_on_down=1
  done
  for ns in "$WAN" "$GATEWAY"; do
    in_ns "$ns" sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
  done

  # The physical link and the WAN's servers.
  ip link add phys0 netns "$LAPTOP" type veth peer wan-l netns "$WAN" || return 1
  in_ns "$LAPTOP" ip addr add "$PHYS4/24" dev phys0
  in_ns "$LAPTOP" ip addr add "$PHYS6/64" dev phys0 nodad
  in_ns "$WAN" ip addr add 198.18.1.1/24 dev wan-l
  in_ns "$WAN" ip addr add 2001:db8:1::1/64 dev wan-l nodad
  in_ns "$WAN" ip addr add "$SERVER4/32" dev lo
  in_ns "$WAN" ip addr add "$SERVER6/128" dev lo
  in_ns "$LAPTOP" ip link set phys0 up
  in_ns "$WAN" ip link set wan-l up

  # The gateway's side towards the WAN.
  ip link add gw-wan netns "$GATEWAY" type veth peer wan-g netns "$WAN" || return 1
  in_ns "$GATEWAY" ip addr add "$VPN4/24" dev gw-wan
  in_ns "$GATEWAY" ip addr add "$VPN6/64" dev gw-wan nodad
  in_ns "$WAN" ip addr add 198.18.2.1/24 dev wan-g
  in_ns "$WAN" ip addr add 2001:db8:2::1/64 dev wan-g nodad
  in_ns "$GATEWAY" ip link set gw-wan up
  in_ns "$WAN" ip link set wan-g up
  in_ns "$GATEWAY" ip route add default via 198.18.2.1
  in_ns "$GATEWAY" ip -6 route add default via 2001:db8:2::1

  # The link that carries the VPN's datagrams, a port of a bridge in the laptop.
  ip link add vpnul0 netns "$LAPTOP" type veth peer gw-ul netns "$GATEWAY" || return 1
  in_ns "$LAPTOP" ip link add vpnbr0 type bridge forward_delay 0
  in_ns "$LAPTOP" ip link set vpnul0 master vpnbr0
  in_ns "$LAPTOP" ip addr add 198.18.3.2/24 dev vpnbr0
  in_ns "$GATEWAY" ip addr add 198.18.3.1/24 dev gw-ul
  in_ns "$LAPTOP" ip link set vpnul0 up
  in_ns "$LAPTOP" ip link set vpnbr0 up
  in_ns "$GATEWAY" ip link set gw-ul up

  # The tunnel: a TUN at each end, a forwarder each carrying its packets over UDP.
  in_ns "$LAPTOP" ip tuntap add fgvpn0 mode tun || return 1
  in_ns "$GATEWAY" ip tuntap add fgvpn1 mode tun || return 1
  in_ns "$LAPTOP" ip link set fgvpn0 mtu 1400 up
  in_ns "$GATEWAY" ip link set fgvpn1 mtu 1400 up
  in_ns "$LAPTOP" ip addr add 198.18.50.2/24 dev fgvpn0
  in_ns "$LAPTOP" ip addr add 2001:db8:50::2/64 dev fgvpn0 nodad
  in_ns "$GATEWAY" ip addr add 198.18.50.1/24 dev fgvpn1
  in_ns "$GATEWAY" ip addr add 2001:db8:50::1/64 dev fgvpn1 nodad
  in_ns "$GATEWAY" iptables -t nat -A POSTROUTING -o gw-wan -j MASQUERADE || return 1
  in_ns "$GATEWAY" ip6tables -t nat -A POSTROUTING -o gw-wan -j MASQUERADE || return 1

  # The laptop's routing: the VPN first, the physical link behind it and for the bypass mark.
  sandbox_vpn_routes
  sandbox_phys_routes
  in_ns "$LAPTOP" ip rule add fwmark "$BYPASS_MARK" lookup "$BYPASS_TABLE" priority 100
  in_ns "$LAPTOP" ip -6 rule add fwmark "$BYPASS_MARK" lookup "$BYPASS_TABLE" priority 100
}

sandbox_start_daemons() {
  local bin=${SANDBOX_BIN:?SANDBOX_BIN names the folder of the sandbox programs}
  in_ns "$LAPTOP" "$bin/vpn-forwarder" --tun fgvpn0 --local 198.18.3.2 51820 \
    --remote 198.18.3.1 51820 --lifetime "$SANDBOX_LIFETIME" 2>>"$SANDBOX_STATE/daemons.log" &
  sandbox_record_pid $!
  in_ns "$GATEWAY" "$bin/vpn-forwarder" --tun fgvpn1 --local 198.18.3.1 51820 \
    --remote 198.18.3.2 51820 --lifetime "$SANDBOX_LIFETIME" 2>>"$SANDBOX_STATE/daemons.log" &
  sandbox_record_pid $!
  # The shell shows every connection the server saw; the tests and benchmarks need no such line.
  local connections=()
  [[ -n ${SANDBOX_LOG_CONNECTIONS:-} ]] && connections=(--connections "$SANDBOX_STATE/connections.log")
  in_ns "$WAN" "$bin/sandbox-server" --address "$SERVER4" --address "$SERVER6" \
    --lifetime "$SANDBOX_LIFETIME" "${connections[@]}" \
    >"$SANDBOX_STATE/server.out" 2>>"$SANDBOX_STATE/daemons.log" &
  sandbox_record_pid $!
  sandbox_wait_listening "$SANDBOX_STATE/server.out" ||
    sandbox_fail "the test servers did not start: $(cat "$SANDBOX_STATE/daemons.log")"
}

# Waits up to SECONDS for the command to succeed, trying it every tenth of a second.
sandbox_wait_until() {
  local tries limit=$(($1 * 10))
  shift
  for ((tries = 0; tries < limit; tries++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# Waits up to five seconds for a test server to say "listening" in its output FILE.
sandbox_wait_listening() { sandbox_wait_until 5 grep -qs listening "$1"; }

# A bundle of the sandbox's client program: Contents/Info.plist and Contents/MacOS/<name>.
sandbox_make_bundle() {
  local name=$1 identifier=$2 bundle="$SANDBOX_STATE/Applications/$1.app"
  mkdir -p "$bundle/Contents/MacOS"
  cat >"$bundle/Contents/Info.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key>
  <string>$identifier</string>
  <key>CFBundleExecutable</key>
  <string>$name</string>
</dict>
</plist>
PLIST
  install -m 0755 "$SANDBOX_BIN/sandbox-client" "$bundle/Contents/MacOS/$name"
}

sandbox_make_apps() {
  local name
  for name in "${!SANDBOX_APPS[@]}"; do sandbox_make_bundle "$name" "${SANDBOX_APPS[$name]}"; done
  mkdir -p "${BROWSER_HELPER%/*}"
  install -m 0755 "$SANDBOX_BIN/sandbox-client" "$BROWSER_HELPER"
  chmod -R a+rX "$SANDBOX_STATE"
}

sandbox_up() {
  [[ $EUID -eq 0 ]] || sandbox_fail "needs root" || return 1
  sandbox_cleanup_stale
  mkdir -p "$SANDBOX_STATE" && chmod 0755 "$SANDBOX_STATE" || return 1
  if [[ -n $SANDBOX_CGROUP ]]; then
    mkdir "$SANDBOX_CGROUP" || sandbox_fail "could not make the cgroup $SANDBOX_CGROUP" || return 1
  fi
  sandbox_build_network || sandbox_fail "could not build the network" || return 1
  sandbox_make_apps
  sandbox_start_daemons
}

sandbox_down() {
  local pid
  ext_stop KILL 2>/dev/null
  if [[ -f $SANDBOX_STATE/pids ]]; then
    while read -r pid; do kill -TERM "$pid" 2>/dev/null; done <"$SANDBOX_STATE/pids"
    sleep 0.1
    while read -r pid; do kill -KILL "$pid" 2>/dev/null; done <"$SANDBOX_STATE/pids"
  fi
  local ns
  for ns in "$LAPTOP" "$WAN" "$GATEWAY"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
  done
  sandbox_unmount_under "$SANDBOX_STATE"
  rm -rf "$SANDBOX_STATE"
  [[ -z $SANDBOX_CGROUP ]] || sandbox_remove_cgroup "$SANDBOX_CGROUP"
}

# An application of the sandbox, as the unprivileged user, in the laptop and the sandbox's cgroup:
#   app Mail whoami 198.18.100.1 80
app() {
  local name=$1
  shift
  in_sandbox_cgroup ip netns exec "$LAPTOP" timeout 120 setpriv --reuid="$NOBODY_UID" --regid="$NOBODY_GID" \
    --clear-groups -- "$SANDBOX_STATE/Applications/$name.app/Contents/MacOS/$name" "$@"
}

# The value of key=... in a client's output line.
field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2" | head -1; }

# The median of the whole numbers given, of an even count the lower of the middle two.
sandbox_median() {
  printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'
}

# The VPN goes down as a real one would: its link goes, and the host application says so.
vpn_link_down() { in_ns "$LAPTOP" ip link set fgvpn0 down; }
vpn_link_up() {
  in_ns "$LAPTOP" ip link set fgvpn0 up && sandbox_vpn_routes
}
phys_link_down() { in_ns "$LAPTOP" ip link set phys0 down; }
phys_link_up() {
  in_ns "$LAPTOP" ip link set phys0 up && sandbox_phys_routes
}

# ---- the extension, inside the laptop ----
#
# forkgate-extension runs in the laptop's network namespace and in a mount namespace of its own,
# in which the places it reads and writes are folders of this run: /tmp, /run (the message
# channel's socket in /run/forkgate, the bus in /run/dbus, and no journal, so its log goes to
# standard error, into extension.log), /var/lib (an overlay: the group container) with
# /var/lib/forkgate/shared (the rules file and the activity log) and /etc (an overlay) with
# /etc/forkgate (the registration). The bus is the distribution's own system bus of this run
# (tests/support/system-bus/system-bus.sh) with the shipped policy, which lets root alone send the
# signal (the host user here); nothing of the machine's own is read or changed.

readonly EXT_ROOT="$SANDBOX_STATE/extension"
readonly EXT_TMP="$EXT_ROOT/tmp"
readonly EXT_LOG="$EXT_ROOT/extension.log"
readonly EXT_CHANNEL="$EXT_ROOT/run-forkgate/provider.sock"
readonly EXT_LOCK="$EXT_ROOT/run-forkgate/extension.lock"
readonly EXT_BUS="unix:path=$EXT_ROOT/system-bus/run/system_bus_socket"
readonly EXT_SHARED="$EXT_ROOT/shared"
readonly EXT_RULES="$EXT_SHARED/io.veltrow.Forkgate.rules.json"
readonly EXT_ACTIVITY_LOG="$EXT_SHARED/io.veltrow.Forkgate.activitylog.json"
readonly EXT_FAILURES="$EXT_ROOT/var-lib/upper/forkgate/group.io.veltrow.Forkgate/connection_failures.json"

ext_prepare() {
  mkdir -p "$EXT_TMP" "$EXT_SHARED" \
    "$EXT_ROOT"/{run-forkgate,etc-forkgate,var-lib/upper,var-lib/work,etc/upper,etc/work}
  chmod 1777 "$EXT_TMP"
  [[ -f $EXT_ROOT/bus.pid ]] && return 0
  local here source_dir
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  source_dir=$(cd "$here/../../.." && pwd)
  # The host user is root, whom the shipped policy allows: there is no host user's policy.
  FORKGATE_BUS_LIFETIME=$SANDBOX_LIFETIME "$here/../system-bus/system-bus.sh" \
    "$EXT_ROOT/system-bus" "$source_dir/packaging/dbus/io.veltrow.Forkgate.conf" \
    </dev/null >"$EXT_ROOT/bus.address" 2>"$EXT_ROOT/bus.log" &
  echo $! >"$EXT_ROOT/bus.pid"
  sandbox_record_pid $!
  # The program says the address once the daemon listens, or ends when it cannot.
  sandbox_wait_until 10 test -s "$EXT_ROOT/bus.address" ||
    sandbox_fail "the system bus did not start: $(cat "$EXT_ROOT/bus.log")"
}

# The host application's rules file, written whole and atomically as the host application does.
write_rules() {
  mkdir -p "$EXT_SHARED" || return 1
  printf '%s\n' "$1" >"$EXT_RULES.new" && mv -f "$EXT_RULES.new" "$EXT_RULES"
}

# The host application's rules-changed notification, sent as root or as the user given.
post_rules_changed() {
  setpriv --reuid="${1:-0}" --regid="${1:-0}" --clear-groups -- \
    dbus-send --bus="$EXT_BUS" --type=signal /io/veltrow/Forkgate io.veltrow.Forkgate.rulesChanged
}

# The host application's registration (optional: without it the host user is root).
write_registration() { printf '%s\n' "$1" >"$EXT_ROOT/etc-forkgate/registration.json"; }

# A message on the provider channel; prints "kind=N answer=...".
ext_message() { "$SANDBOX_BIN/sandbox-client" message "$EXT_CHANNEL" "$1"; }

ext_start() {
  local extension=${FORKGATE_EXTENSION:?FORKGATE_EXTENSION names the forkgate-extension program}
  ext_prepare || return 1
  # A copy outside /tmp, which the extension's own /tmp hides (a checkout in /tmp included).
  install -m 0755 "$extension" "$EXT_ROOT/forkgate-extension" || return 1
  # Each start appends to the log, so a test reads what its own start added from this mark.
  touch "$EXT_LOG"
  EXT_LOG_MARK=$(wc -l <"$EXT_LOG")
  # Started without a subshell between, so that $! is the extension's own pid: `ip netns exec`,
  # unshare and the launcher each replace themselves with the next. A watchdog in the laptop
  # ends it after the sandbox's lifetime.
  ip netns exec "$LAPTOP" unshare --mount --propagation private -- bash -c '
    set -e
    root=$1 program=$2 cgroup=$3 mounts=$4
    # A suite may add mounts of its own (EXT_MOUNTS, a script sourced with "before" and
    # "after": before and after the ones below).
    [[ -z $mounts ]] || source "$mounts" before
    mount --bind "$root/tmp" /tmp
    mount -t tmpfs -o mode=0755 fgsbx-run /run
    mkdir -p /run/forkgate /run/dbus
    mount --bind "$root/run-forkgate" /run/forkgate
    mount --bind "$root/system-bus/run" /run/dbus
    mount -t overlay fgsbx-var-lib \
      -o "lowerdir=/var/lib,upperdir=$root/var-lib/upper,workdir=$root/var-lib/work" /var/lib
    mkdir -p /var/lib/forkgate/shared
    mount --bind "$root/shared" /var/lib/forkgate/shared
    mount -t overlay fgsbx-etc -o "lowerdir=/etc,upperdir=$root/etc/upper,workdir=$root/etc/work" /etc
    mkdir -p /etc/forkgate
    mount --bind "$root/etc-forkgate" /etc/forkgate
    # `ip netns exec` mounted a sysfs of the laptop without the cgroup hierarchy.
    arguments=()
    if [[ -n $cgroup ]]; then
      mount -t cgroup2 fgsbx-cgroup /sys/fs/cgroup
      arguments=(--socket-owner-cgroup "/sys/fs/cgroup/${cgroup##*/}")
    fi
    [[ -z $mounts ]] || source "$mounts" after
    program=$(readlink -f "$program")
    (sleep '"$SANDBOX_LIFETIME"'
      [[ $(readlink /proc/$$/exe) == "$program" ]] && kill -KILL $$) </dev/null >/dev/null 2>&1 &
    exec "$program" "${arguments[@]}"' \
    fgsbx-extension "$EXT_ROOT" "$EXT_ROOT/forkgate-extension" "$SANDBOX_CGROUP" \
    "${EXT_MOUNTS:-}" 2>>"$EXT_LOG" &
  EXT_PID=$!
  sandbox_record_pid "$EXT_PID"
}

# The extension's log since its last start.
ext_log() { tail -n +"$((${EXT_LOG_MARK:-0} + 1))" "$EXT_LOG" 2>/dev/null; }

# Waits (up to the seconds given, 10 by default) until the log since the start has a line
# containing the text.
ext_wait_for() { sandbox_wait_until "${2:-10}" ext_log_has "$1"; }
ext_log_has() { ext_log | grep -qF -- "$1"; }

# Whether the extension intercepts here: both providers started within 15 seconds. Otherwise
# prints why not: the extension host's own word that it cannot (said at once), a failure to
# apply settings, or that nothing started.
ext_intercepts() {
  local tries reason
  for ((tries = 0; tries < 150; tries++)); do
    if ext_log | grep -qF "Transparent proxy started with" &&
      ext_log | grep -qF "Filter settings applied (default: filterData)"; then
      return 0
    fi
    reason=$(ext_log | grep -m1 -e "intercepting traffic is" -e "Failed to set proxy settings" \
      -e "Failed to apply filter settings")
    [[ -n $reason ]] && break
    kill -0 "${EXT_PID:-0}" 2>/dev/null || {
      reason="forkgate-extension ended: $(ext_log | tail -1)"
      break
    }
    sleep 0.1
  done
  echo "${reason:-the providers did not start within 15 s}" | sed 's/^[^]]*] //'
  return 1
}

# Stops the extension with the signal (TERM by default) and waits for it.
ext_stop() {
  [[ -n ${EXT_PID:-} ]] || return 0
  kill -"${1:-TERM}" "$EXT_PID" 2>/dev/null
  local tries
  for ((tries = 0; tries < 100; tries++)); do
    kill -0 "$EXT_PID" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$EXT_PID" 2>/dev/null
  wait "$EXT_PID" 2>/dev/null
  EXT_PID=
}

# The host application changes the rules: the file, then the signal; the handler runs on the
# extension's delivering thread, so give it a moment.
change_rules() {
  write_rules "$1"
  post_rules_changed
  sleep 0.5
}

# Each address family with its server, physical and VPN address, a line each:
#   while read -r family server phys vpn; do ...; done < <(families)
families() { printf '%s\n' "4 $SERVER4 $PHYS4 $VPN4" "6 $SERVER6 $PHYS6 $VPN6"; }

# The answer of a message on the provider channel ("kind=0 answer=..."), decoded by jq.
answer_of() { sed -n 's/^kind=[0-9]* answer=//p' <<<"$1" | jq -c "${2:-.}" 2>/dev/null; }

# Connections held open by an application (hold), fed through a FIFO each.
holder_start() {
  local name=$1 app_name=$2 host=$3 port=$4
  mkfifo "$SANDBOX_STATE/$name.in"
  app "$app_name" hold "$host" "$port" <"$SANDBOX_STATE/$name.in" >"$SANDBOX_STATE/$name.out" \
    2>>"$SANDBOX_STATE/$name.err" &
  disown # ended with the sandbox
  eval "exec {HOLDER_FD_$name}>\"$SANDBOX_STATE/$name.in\""
  local tries
  for ((tries = 0; tries < 50; tries++)); do
    [[ -s $SANDBOX_STATE/$name.out ]] && return 0
    sleep 0.1
  done
}
holder_send() {
  local fd_var="HOLDER_FD_$1"
  # In a subshell: a holder that already ended makes the write fail with SIGPIPE, which must not
  # end the test.
  (echo "${2:-probe}" >&"${!fd_var}") 2>/dev/null
  sleep "${3:-0.5}"
}
holder_line() { grep -m1 "^$2" "$SANDBOX_STATE/$1.out"; }

# The laptop's packet-filter rules, for what the extension installed.
laptop_filter_rules() {
  in_ns "$LAPTOP" iptables-save 2>/dev/null
  in_ns "$LAPTOP" ip6tables-save 2>/dev/null
}

# ---- a local user's flood of new flows ----
#
# `nobody` sends new UDP flows from a program of no bundle, FLOOD_RATE (100000) datagrams a second
# for FLOOD_SECONDS (2), to a port range of the WAN's end of the physical link, where they are
# counted and dropped; each of FLOOD_SOCKETS sockets sends to each of FLOOD_PORTS ports once, so
# no flow repeats. Bounded by its count and by twice its time.
readonly FLOOD_RATE=${FLOOD_RATE:-100000} FLOOD_SECONDS=${FLOOD_SECONDS:-2}
readonly FLOOD_TARGET=198.18.1.1 FLOOD_PORT=20000 FLOOD_SOCKETS=512 FLOOD_PORTS=64
# A counter of the WAN's packets, before its connection tracking: NAME and the packets' match.
wan_counter() {
  local name=$1
  shift
  in_ns "$WAN" iptables -t raw -A PREROUTING "$@" -m comment --comment "$name"
}
wan_count() {
  in_ns "$WAN" iptables -t raw -nvxL PREROUTING |
    awk -v name="/* $1 */" 'index($0, name) {sum += $1} END {print sum + 0}'
}

flooder_start() {
  local flooder="$SANDBOX_STATE/helpers/flooder"
  install -m 0755 "$SANDBOX_BIN/sandbox-client" "$flooder"
  wan_counter flood -i wan-l -p udp --dport "$FLOOD_PORT:$((FLOOD_PORT + FLOOD_PORTS - 1))" -j DROP
  in_sandbox_cgroup ip netns exec "$LAPTOP" timeout 60 setpriv --reuid="$NOBODY_UID" \
    --regid="$NOBODY_GID" --clear-groups -- "$flooder" udpflood "$FLOOD_TARGET" "$FLOOD_PORT" \
    "$FLOOD_SOCKETS" "$FLOOD_PORTS" "$FLOOD_RATE" $((FLOOD_RATE * FLOOD_SECONDS)) \
    >"$SANDBOX_STATE/flooder.out" 2>&1 &
  FLOODER_PID=$!
}

# Waits for the flooder; its line ("sent=... per_second=...") is then in $SANDBOX_STATE/flooder.out.
flooder_wait() { wait "$FLOODER_PID"; }

# ---- the self-test: every path, with no extension ----

# The first line a server answers to a connection bound to phys0 with the bypass mark, as the
# extension's direct connections are: socat's address of the family ("TCP4:host:port").
socat_address() {
  if [[ $1 == 4 ]]; then echo "TCP4:$2:$3"; else echo "TCP6:[$2]:$3"; fi
}
bound_to_phys() {
  in_ns "$LAPTOP" timeout 10 socat -T5 - \
    "$(socat_address "$@"),so-bindtodevice=phys0,setsockopt-int=1:36:$((BYPASS_MARK))" \
    </dev/null | head -1
}

sandbox_check() {
  local what=$1 expected=$2 actual=$3
  if [[ $actual == "$expected" ]]; then
    printf '  ok    %-52s %s\n' "$what" "$actual"
  else
    printf '  FAIL  %-52s expected %s, got %s\n' "$what" "$expected" "$actual"
    SANDBOX_FAILURES=$((${SANDBOX_FAILURES:-0} + 1))
  fi
}

sandbox_selftest() {
  local out family server vpn phys
  while read -r family server phys vpn; do
    out=$(app Browser whoami "$server" 80)
    sandbox_check "IPv$family: an app's flow leaves through the VPN" "$vpn" "$(field path "$out")"
    out=$(in_ns "$LAPTOP" ip -"$family" route get "$server" mark "$BYPASS_MARK")
    sandbox_check "IPv$family: the bypass mark routes on the physical link" phys0 \
      "$(sed -n 's/.* dev \([^ ]*\).*/\1/p' <<<"$out")"
    out=$(bound_to_phys "$family" "$server" 80)
    sandbox_check "IPv$family: a flow bound to phys0 leaves with its address" "$phys" "$out"
    out=$(app Browser udp "$server" 5000)
    sandbox_check "IPv$family: UDP echo answers through the VPN" "$vpn" "$(field answer "$out")"
    out=$(app Browser udp "$server" 53)
    sandbox_check "IPv$family: UDP port 53 answers" "$vpn" "$(field answer "$out")"
  done < <(families)
  out=$(app Browser spawn "$BROWSER_HELPER" whoami "$SERVER4" 443)
  sandbox_check "the browser's helper runs outside the bundle" "$VPN4" "$(field path "$out")"
  out=$(app Mail bulk "$SERVER4" 9000 $((20 * 1024 * 1024)))
  sandbox_check "20 MB both ways through the VPN, intact" yes "$(field intact "$out")"
  vpn_link_down
  out=$(app Mail whoami "$SERVER4" 80)
  sandbox_check "VPN link down: flows leave on the physical link" "$PHYS4" "$(field path "$out")"
  vpn_link_up
  out=$(app Mail whoami "$SERVER6" 80)
  sandbox_check "VPN link up again: through the VPN" "$VPN6" "$(field path "$out")"
  phys_link_down
  out=$(app Mail whoami "$SERVER4" 80)
  sandbox_check "physical link down: the VPN still carries" "$VPN4" "$(field path "$out")"
  phys_link_up
  out=$(bound_to_phys 4 "$SERVER4" 80)
  sandbox_check "physical link up again: bound flows leave on it" "$PHYS4" "$out"
  sandbox_check "apps run as the unprivileged user" nobody \
    "$(app Mail spawn /usr/bin/id -un 2>/dev/null)"
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  set -uo pipefail
  case ${1:-} in
    selftest)
      if [[ $EUID -ne 0 ]]; then
        echo "skipped: the sandbox needs root"
        exit 77
      fi
      trap sandbox_down EXIT
      trap 'exit 130' INT TERM
      sandbox_up || exit 1
      sandbox_selftest
      if ((${SANDBOX_FAILURES:-0})); then
        echo "sandbox self-test: ${SANDBOX_FAILURES} checks failed"
        exit 1
      fi
      echo "sandbox self-test: every check passed"
      ;;
    cleanup) sandbox_cleanup_stale ;;
    *)
      echo "usage: $0 selftest|cleanup" >&2
      exit 64
      ;;
  esac
fi
