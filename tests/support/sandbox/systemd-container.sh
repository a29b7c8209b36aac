# shellcheck shell=bash
# A real systemd as PID 1 of a container of the sandbox, inside the laptop's network namespace,
# for the tests of the shipped unit. Source it after sandbox-network.sh.
#
# The container shares nothing it could change with the machine:
#   - namespaces of its own: PID, mount (propagation private, root pivoted to a tmpfs), UTS
#     (systemd sets a hostname), IPC and cgroup; the network is the laptop's;
#   - /usr is a read-only overlay of the installed tree (a DESTDIR) over the machine's /usr,
#     /etc an overlay whose writes land in the run's folder, /var, /run, /tmp and /dev tmpfs of
#     its own (/dev holding only null, zero, full, random, urandom and tty of the machine's, a
#     console that is /dev/null, and a pts and shm of its own);
#   - /proc/sys and /sys are read-only (sysctls other than the namespace's own net.* are the
#     machine's), and the cgroup hierarchy is the cgroup namespace of a child cgroup of the
#     sandbox's, which systemd and the socket-owner capture take as their root;
#   - the capabilities that reach the machine's clock, kernel modules, kernel log, audit and raw
#     I/O are out of the bounding set;
#   - no bus: /run is empty, and the laptop's namespace has abstract sockets of its own;
#   - only the units the test writes: SYSTEMD_UNIT_PATH names the test's unit folder alone (the
#     default target, the targets a service depends on, the journal, and the installed unit),
#     and no generator runs.
#
#   container_up UNIT [DROP-IN]   install into a DESTDIR, start systemd with the installed UNIT
#                                 (and a drop-in of the test for it), wait for it to be up
#   container_up_bare FOLDER...   nothing installed, /usr writable, the system bus running (below)
#   in_container CMD...           runs CMD in the container's namespaces
#   container_host_pid PID        the machine's pid of the container's process PID
# sandbox_down ends it with the laptop's processes (its PID 1 among them, which takes the whole
# PID namespace along) and removes its cgroups with the sandbox's.
# FORKGATE_BUILD names the build folder to install.

readonly CONTAINER_STATE="$SANDBOX_STATE/container"
readonly CONTAINER_DESTDIR="$CONTAINER_STATE/destdir"
readonly CONTAINER_LOG="$CONTAINER_STATE/systemd.log"
readonly CONTAINER_CGROUP=${SANDBOX_CGROUP:+$SANDBOX_CGROUP/container}
# Inside the container: the test's units and the installed unit beside them.
readonly CONTAINER_UNITS=/etc/forkgate-test-units
readonly CONTAINER_DROPPED_CAPABILITIES=-sys_time,-sys_module,-sys_rawio,-syslog,-wake_alarm,-audit_control,-audit_write,-mac_admin,-mac_override,-sys_boot,-block_suspend,-sys_pacct,-sys_tty_config,-lease,-linux_immutable
CONTAINER_PID=

# The units beside the installed one: a default target that starts nothing but the journal,
# and empty targets for what a service's default dependencies name.
container_write_units() {
  local units=$1 unit=$2 drop_in=$3 name
  mkdir -p "$units"
  printf '[Unit]\nDescription=Forkgate unit test\nWants=systemd-journald.service\n' \
    >"$units/forkgate-test.target"
  ln -s forkgate-test.target "$units/default.target"
  for name in sysinit.target basic.target sockets.target; do
    printf '[Unit]\nDescription=%s of the test\n' "$name" >"$units/$name"
  done
  printf '[Unit]\nDescription=Shutdown of the test\nDefaultDependencies=no\n' \
    >"$units/shutdown.target"
  printf '[Unit]\nDescription=System slice of the test\nDefaultDependencies=no\n' \
    >"$units/system.slice"
  for name in systemd-journald.service systemd-journald.socket systemd-journald-dev-log.socket \
    "$unit"; do
    ln -s "/usr/lib/systemd/system/$name" "$units/$name"
  done
  if [[ -n $drop_in ]]; then
    mkdir -p "$units/$unit.d"
    printf '%s\n' "$drop_in" >"$units/$unit.d/test.conf"
  fi
}

# The container's PID 1 runs this: it builds the root and becomes systemd.
# shellcheck disable=SC2016
readonly CONTAINER_INIT='
set -e
state=$1 units=$2 machine_id=$3 bare=$4
shift 4
root=$state/root
mkdir -p "$root"
mount -t tmpfs -o mode=0755 fgsd-root "$root"
mkdir -p "$root"/{usr,etc,var,run,tmp,proc,sys,dev,oldroot}
for link in bin sbin lib lib64; do ln -s "usr/$link" "$root/$link"; done
if [[ -n $bare ]]; then
  # An install of its own writes into /usr (and a package into /var/lib/dpkg): their writes land
  # in the run folder, over those of the machine.
  mkdir -p "$state"/{usr-upper,usr-work}
  mount -t overlay fgsd-usr -o "lowerdir=/usr,upperdir=$state/usr-upper,workdir=$state/usr-work" \
    "$root/usr"
else
  mount -t overlay fgsd-usr -o "ro,lowerdir=$state/destdir/usr:/usr" "$root/usr"
fi
mount -t tmpfs -o ro,mode=0755 fgsd-no-generators "$root/usr/lib/systemd/system-generators"
mkdir -p "$state/etc-upper" "$state/etc-work"
mount -t overlay fgsd-etc -o "lowerdir=/etc,upperdir=$state/etc-upper,workdir=$state/etc-work" \
  "$root/etc"
echo "$machine_id" >"$root/etc/machine-id"
cp -a "$state/units/." "$root$units"
mount -t tmpfs -o mode=0755 fgsd-var "$root/var"
mkdir -p "$root"/var/{lib,log,cache,tmp}
if [[ -n $bare ]]; then
  for folder in lib log cache; do
    mkdir -p "$state/var-$folder-upper" "$state/var-$folder-work"
    mount -t overlay "fgsd-var-$folder" -o \
      "lowerdir=/var/$folder,upperdir=$state/var-$folder-upper,workdir=$state/var-$folder-work" \
      "$root/var/$folder"
  done
fi
mount -t tmpfs -o mode=1777 fgsd-tmp "$root/tmp"
mount -t tmpfs -o mode=0755,nosuid,nodev fgsd-run "$root/run"
mount -t proc -o nosuid,nodev,noexec proc "$root/proc"
mount --bind "$root/proc/sys" "$root/proc/sys"
mount -o remount,bind,ro "$root/proc/sys"
mount --bind "$root/proc/sys/net" "$root/proc/sys/net"
mount -o remount,bind,rw "$root/proc/sys/net"
mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$root/sys"
mount -t cgroup2 -o nosuid,nodev,noexec cgroup2 "$root/sys/fs/cgroup"
mount -t tmpfs -o mode=0755,nosuid fgsd-dev "$root/dev"
for node in null zero full random urandom tty; do
  touch "$root/dev/$node"
  mount --bind "/dev/$node" "$root/dev/$node"
done
touch "$root/dev/console"
mount --bind /dev/null "$root/dev/console"
mkdir -p "$root/dev/shm" "$root/dev/pts"
mount -t tmpfs -o mode=1777,nosuid,nodev fgsd-shm "$root/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts"
ln -s pts/ptmx "$root/dev/ptmx"
# The folders a bare container runs its commands in (the source and build trees), at their paths.
for folder in "$@"; do
  mkdir -p "$root$folder"
  mount --bind "$folder" "$root$folder"
done
cd "$root"
pivot_root . oldroot
umount -l /oldroot
rmdir /oldroot
exec env -i container=forkgate-test SYSTEMD_UNIT_PATH="$units" \
  /usr/lib/systemd/systemd --show-status=no
'

# Why the container cannot run here, or nothing (and a failure) when it can.
container_missing() {
  if [[ -z $CONTAINER_CGROUP ]]; then
    echo "no cgroup v2 hierarchy is mounted"
  elif [[ ! -x /usr/lib/systemd/systemd ]]; then
    echo "no /usr/lib/systemd/systemd"
  elif ! grep -qw overlay /proc/filesystems && ! modprobe -q overlay 2>/dev/null; then
    echo "no overlay file system"
  else
    return 1
  fi
}

container_up() {
  local unit=$1 drop_in=${2:-} build=${FORKGATE_BUILD:?FORKGATE_BUILD names the build folder to install}
  mkdir -p "$CONTAINER_STATE" || return 1
  DESTDIR=$CONTAINER_DESTDIR cmake --install "$build" --prefix /usr >"$CONTAINER_STATE/install.log" ||
    sandbox_fail "install into $CONTAINER_DESTDIR failed: $(tail -3 "$CONTAINER_STATE/install.log")" ||
    return 1
  [[ -f $CONTAINER_DESTDIR/usr/lib/systemd/system/$unit ]] ||
    sandbox_fail "the install has no unit $unit" || return 1
  container_write_units "$CONTAINER_STATE/units" "$unit" "$drop_in"
  container_start ""
}

# container_up_bare FOLDER...: a container with nothing installed, whose /usr, /etc and
# /var/{lib,log,cache} take writes (into the run folder), with the distribution's system bus
# running beside journald and the FOLDERs (the source and build trees) at their paths; the units
# of an install (forkgate-extension.service, forkgatectl-vpn-watch@.service) are found once it
# puts them in /usr/lib/systemd/system. CONTAINER_UPPERS are the folders its writes land in.
container_up_bare() {
  mkdir -p "$CONTAINER_STATE" || return 1
  container_write_units "$CONTAINER_STATE/units" forkgate-extension.service ""
  local name
  for name in forkgatectl-vpn-watch@.service dbus.service dbus.socket; do
    ln -s "/usr/lib/systemd/system/$name" "$CONTAINER_STATE/units/$name"
  done
  printf 'Wants=dbus.service\n' >>"$CONTAINER_STATE/units/forkgate-test.target"
  CONTAINER_UPPERS=("$CONTAINER_STATE"/{usr-upper,etc-upper,var-lib-upper,var-log-upper,var-cache-upper})
  container_start bare "$@"
}

# Starts systemd in the container (bare or not), and waits for it.
container_start() {
  mkdir "$CONTAINER_CGROUP" || return 1
  local machine_id
  machine_id=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  # unshare forks PID 1 of the new namespace in the container's cgroup, whose namespace it
  # becomes; --kill-child ends the container with unshare, and so after the sandbox's lifetime.
  bash -c 'echo $$ >"$0/cgroup.procs" && exec "$@"' "$CONTAINER_CGROUP" \
    ip netns exec "$LAPTOP" \
    setpriv --bounding-set="$CONTAINER_DROPPED_CAPABILITIES" -- \
    timeout --signal=KILL "$SANDBOX_LIFETIME" \
    unshare --pid --fork --kill-child --mount --propagation private --uts --ipc --cgroup -- \
    bash -c "$CONTAINER_INIT" forkgate-container "$CONTAINER_STATE" "$CONTAINER_UNITS" \
    "$machine_id" "$@" </dev/null >"$CONTAINER_LOG" 2>&1 &
  sandbox_record_pid $!
  disown # ended with the sandbox
  container_wait_running
}

# The machine's pid of a process of the container, by its pid in the container.
container_host_pid() {
  local pid
  while read -r pid; do
    [[ $(awk '/^NSpid:/ {print $NF}' "/proc/$pid/status" 2>/dev/null) == "$1" ]] || continue
    echo "$pid"
    return 0
  done < <(find "$CONTAINER_CGROUP" -name cgroup.procs -exec cat {} + 2>/dev/null)
  return 1
}

in_container() {
  nsenter --target "$CONTAINER_PID" --pid --mount --net --uts --ipc --cgroup -- "$@"
}

# Waits up to ten seconds for systemd to have reached its default target.
container_wait_running() {
  local tries state
  for ((tries = 0; tries < 100; tries++)); do
    if [[ -z $CONTAINER_PID ]]; then
      CONTAINER_PID=$(container_host_pid 1)
    elif state=$(in_container systemctl is-system-running 2>/dev/null) ||
      [[ $state == degraded ]]; then
      return 0
    fi
    sleep 0.1
  done
  sandbox_fail "systemd in the container did not come up (${state:-no state}):" \
    "$(tail -20 "$CONTAINER_LOG")"
}
