#!/usr/bin/env bash
# The distribution's own system bus, for the tests: `dbus-daemon --system` with the stock
# /usr/share/dbus-1/system.conf, in a mount namespace where the folders that file names are
# folders of the test, so that nothing of the machine's own bus is read, reached or changed:
#
#   /run/dbus                           DIR/run, where the socket is
#   /usr/share/dbus-1/system.d          DIR/system.d, holding the POLICY files given
#   /etc/dbus-1                         DIR/etc-dbus-1 (system.conf, system-local.conf, system.d)
#   /usr/share/dbus-1/system-services   DIR/system-services (no service is ever activated)
#
#   system-bus.sh DIR [POLICY...]
#
# Prints the bus's address (unix:path=DIR/run/system_bus_socket) on standard output once the
# daemon listens. The daemon runs in a PID namespace of its own, whose first process ends it: when
# this program ends, however it ends, the daemon goes too. It lasts until its standard input ends
# when that is a pipe (a test holds one: its end, even by a crash, ends the bus), or else until
# this program is killed; never longer than FORKGATE_BUS_LIFETIME seconds (1800 by default). The
# daemon's messages go to DIR/daemon.log.
set -euo pipefail

if (($# < 1)); then
  echo "usage: $0 DIR [POLICY...]" >&2
  exit 64
fi
dir=$(realpath -m -- "$1")
shift
if [[ ! -r /usr/share/dbus-1/system.conf ]] || ! command -v dbus-daemon >/dev/null; then
  echo "$0: dbus-daemon and /usr/share/dbus-1/system.conf are not installed" \
    "(scripts/install-deps.sh)" >&2
  exit 69
fi

mkdir -p "$dir"/{run,system.d,etc-dbus-1/system.d,system-services}
# The daemon reads its policy again as messagebus when a file changes: every folder on the way
# must let it.
chmod 0755 "$dir" "$dir"/{run,system.d,etc-dbus-1,etc-dbus-1/system.d,system-services}
rm -f "$dir/run/system_bus_socket" "$dir/ready"
for policy in "$@"; do
  install -m 0644 -- "$policy" "$dir/system.d/$(basename -- "$policy")"
done
mkfifo -m 0600 "$dir/ready"

# --kill-child: the namespace's first process dies with unshare, and the daemon with it. unshare
# itself ignores SIGTERM and SIGINT, which end it here. The script runs in the namespaces, with
# its own arguments.
# shellcheck disable=SC2016
unshare --pid --fork --kill-child --mount --propagation private -- bash -c '
  set -euo pipefail
  dir=$1 lifetime=$2 watch_input=$3
  # A /run of its own: /run/dbus is made there whether or not the machine has one.
  mount -t tmpfs -o mode=0755 fgbus-run /run
  mkdir /run/dbus
  mount --bind "$dir/run" /run/dbus
  mount --bind "$dir/system.d" /usr/share/dbus-1/system.d
  [[ -d /etc/dbus-1 ]] && mount --bind "$dir/etc-dbus-1" /etc/dbus-1
  for services in /usr/share/dbus-1/system-services /usr/local/share/dbus-1/system-services \
    /lib/dbus-1/system-services; do
    [[ -d $services && ! -L $services ]] && mount --bind "$dir/system-services" "$services"
  done
  dbus-daemon --system --nofork --nopidfile --nosyslog --print-address=3 \
    3>"$dir/ready" </dev/null >/dev/null 2>>"$dir/daemon.log" &
  daemon=$!
  if ! read -r -t 10 _ <"$dir/ready"; then
    echo "system-bus.sh: dbus-daemon did not start: $(tail -3 "$dir/daemon.log")" >&2
    exit 70
  fi
  echo "unix:path=$dir/run/system_bus_socket"
  if [[ $watch_input == yes ]]; then
    read -r -t "$lifetime" _ || true
  else
    sleep "$lifetime" &
    wait -n "$daemon" $! || true
  fi
  # Leaving ends every process of the namespace, the daemon first among them.
' system-bus "$dir" "${FORKGATE_BUS_LIFETIME:-1800}" "$([[ -p /dev/stdin ]] && echo yes || echo no)" \
  <&0 &
namespace=$!
trap 'kill -KILL "$namespace" 2>/dev/null' TERM INT HUP
wait "$namespace"
