#!/usr/bin/env bash
# End-to-end tests of which application a flow is: the real forkgate-extension in the sandbox's
# laptop (see tests/support/sandbox/sandbox-network.sh), in a mount namespace whose root holds the
# places the system keeps applications (/usr/local with its desktop entries, the Flatpak
# installation, /snap), filled with root's copies of the test client; the programs run as the
# unprivileged user, and a hostile one imitates them.
#
#   identity-tests.sh CASE      one case, in a sandbox of its own; `identity-tests.sh list` names
#                               them
#
#   sources_direct, sources_vpn, sources_block
#       a desktop-entry application, a Flatpak application, a snap, a root program by its path
#       and a "#!" script (known by the script the kernel executed), each routed by its rule
#   impostors
#       one table: every way of imitating Mail, a desktop entry or a root program is refused
#       (the flow goes by the VPN, the default), and a blocked application whose bundle could not
#       be read while the extension had no descriptors left is blocked once it has them again
#
# Exit status: 0 passed, 1 failed, 77 skipped (not root, or an extension that cannot intercept on
# this machine: the reason is printed).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=e2e-cases.sh
source "$here/e2e-cases.sh"

readonly CASES=(sources_direct sources_vpn sources_block impostors)

readonly TREES="$SANDBOX_STATE/trees"
readonly USER_HOME="$SANDBOX_STATE/home-nobody"
readonly MAIL="$SANDBOX_STATE/Applications/Mail.app/Contents/MacOS/Mail"
readonly LOADER=/lib64/ld-linux-x86-64.so.2

# The identifiers of the sources and the program (a path outside the extension's view is the
# tree's) that each runs.
readonly -A SOURCE_IDS=(
  [desktop]=org.example.Mailer
  [flatpak]=org.example.Chat
  [snap]=snap.chatter
  [path]=/usr/local/bin/fetch
  [script]=/usr/local/bin/fetch-script
)
readonly -A SOURCE_PROGRAMS=(
  [desktop]="$TREES/usr-local/bin/mailer"
  [flatpak]="$TREES/flatpak/app/org.example.Chat/x86_64/stable/0f1e2d3c/files/bin/chat"
  [snap]="$TREES/snap/chatter/12/bin/chatter"
  [path]="$TREES/usr-local/bin/fetch"
  # Run where the extension has it too: the script is known by the path its exec asked for when
  # the kernel does not let the capture see the file itself.
  [script]=/usr/local/bin/fetch-script
)

install_client() { install -D -m "${2:-0755}" "$SANDBOX_BIN/sandbox-client" "$1"; }

# Root's trees, and the hostile user's home with its own copy of the client.
make_trees() {
  install_client "$TREES/usr-local/bin/fetch"
  install_client "$TREES/usr-local/bin/mailer"
  install -d -m 0755 "$TREES/usr-local/share/applications"
  printf '[Desktop Entry]\nType=Application\nName=Mailer\nExec=/usr/local/bin/mailer %%u\n' \
    >"$TREES/usr-local/share/applications/org.example.Mailer.desktop"
  # The script asks the server who it is, as the client does.
  cat >"$TREES/usr-local/bin/fetch-script" <<'SCRIPT'
#!/bin/bash
exec 3<>"/dev/tcp/$2/$3" 2>/dev/null || { echo "refused"; exit 2; }
IFS= read -r -t 5 line <&3 && echo "path=$line"
SCRIPT
  chmod 0755 "$TREES/usr-local/bin/fetch-script"
  install -d -m 0777 "$TREES/usr-local/bin-open"
  install_client "$TREES/usr-local/bin-open/fetch"
  install_client "${SOURCE_PROGRAMS[flatpak]}"
  install_client "${SOURCE_PROGRAMS[snap]}"
  # A root bundle whose program folder anyone may write, holding the user's program.
  sandbox_make_bundle Writable com.example.writable
  chmod 0777 "$SANDBOX_STATE/Applications/Writable.app/Contents/MacOS"
  chown "$NOBODY_UID:$NOBODY_GID" "$SANDBOX_STATE/Applications/Writable.app/Contents/MacOS/Writable"
  chmod -R go-w "$TREES" && chmod 0777 "$TREES/usr-local/bin-open"
  install -d -m 0755 -o "$NOBODY_UID" -g "$NOBODY_GID" "$USER_HOME" \
    "$USER_HOME/.local/share/applications" "$USER_HOME/macos"
  install -m 0755 -o "$NOBODY_UID" "$SANDBOX_BIN/sandbox-client" "$USER_HOME/probe"
  install -m 0755 -o "$NOBODY_UID" "$SANDBOX_BIN/sandbox-client" "$USER_HOME/com.example.mail.sync"
  install -m 0755 -o "$NOBODY_UID" "$SANDBOX_BIN/sandbox-client" "$USER_HOME/macos/Mail"
  install -m 0755 -o "$NOBODY_UID" "$TREES/usr-local/bin/fetch" "$USER_HOME/fetch"
  printf '[Desktop Entry]\nType=Application\nName=Mailer\nExec=%s\n' "$USER_HOME/probe" \
    >"$USER_HOME/.local/share/applications/org.example.Mailer.desktop"
  chown "$NOBODY_UID" "$USER_HOME/.local/share/applications/org.example.Mailer.desktop"
  # The extension's view: a root of its own holding the machine's folders and the trees.
  cat >"$SANDBOX_STATE/extension-mounts.sh" <<MOUNTS
if [[ \$1 == before ]]; then
  new=$SANDBOX_STATE/extension-root
  mkdir -p "\$new"
  mount -t tmpfs -o mode=0755 fgsbx-root "\$new"
  for entry in /*; do
    if [[ -L \$entry ]]; then cp -P "\$entry" "\$new/"; continue; fi
    [[ -d \$entry ]] || continue
    mkdir "\$new\$entry"
    mount --rbind "\$entry" "\$new\$entry"
  done
  mkdir "\$new/snap"
  mount --bind "$TREES/snap" "\$new/snap"
  mount --bind "$TREES/usr-local" "\$new/usr/local"
  mkdir "\$new/.old"
  pivot_root "\$new" "\$new/.old"
  cd /
  umount -l /.old
  rmdir /.old
else
  mkdir -p /var/lib/flatpak
  mount --bind "$TREES/flatpak" /var/lib/flatpak
fi
MOUNTS
  EXT_MOUNTS="$SANDBOX_STATE/extension-mounts.sh"
}

# PROGRAM ARGS... as the unprivileged user in the laptop and the sandbox's cgroup, in a mount
# namespace whose /usr/local is the tree's, as the extension's is.
as_user() {
  # shellcheck disable=SC2016 # expanded by the inner shell
  in_sandbox_cgroup ip netns exec "$LAPTOP" unshare --mount --propagation private -- \
    bash -c 'mount --bind "$1" /usr/local && shift && exec "$@"' as-user "$TREES/usr-local" \
    timeout 60 setpriv --reuid="$NOBODY_UID" --regid="$NOBODY_GID" --clear-groups -- \
    env HOME="$USER_HOME" "$@"
}

# The path of a flow (phys, vpn, refused or what went wrong) from a client's output line.
path_of() {
  local line=$1
  case $(field path "$line") in
    "$PHYS4") echo phys ;;
    "$VPN4") echo vpn ;;
    *) if [[ ${line%% *} == refused ]]; then echo refused; else echo "unexpected: $line"; fi ;;
  esac
}

# Every source's program under a rule of ROUTE for its identifier.
sources_routed() {
  local route=$1 expected=$2 source rules="" blocked=""
  for source in "${!SOURCE_IDS[@]}"; do
    rules+="${rules:+,}\"${SOURCE_IDS[$source]}\":\"$route\""
    blocked+="${blocked:+,}\"${SOURCE_IDS[$source]}\""
  done
  [[ $route == block ]] || blocked=""
  make_trees
  start_extension_with "{\"rules\":{$rules},\"blockedApps\":[$blocked],\"vpnConnected\":true}"
  for source in "${!SOURCE_IDS[@]}"; do
    check "$source (${SOURCE_IDS[$source]}) routed $route" "$expected" \
      "$(path_of "$(as_user "${SOURCE_PROGRAMS[$source]}" whoami "$SERVER4" 80)")"
  done
  # A blocked flow is killed by the filter before the proxy sees it.
  local line="TCP flow: ${SOURCE_IDS[script]}, decision: $route"
  [[ $route == block ]] && line="BLOCK: ${SOURCE_IDS[script]} <private>"
  check_true "log: the script is known by its own path" ext_wait_for "$line"
}

case_sources_direct() { sources_routed direct phys; }
case_sources_vpn() { sources_routed vpn vpn; }
case_sources_block() { sources_routed block refused; }

# ---- the impostors, as the unprivileged user ----

named_like_an_identifier() { as_user "$USER_HOME/com.example.mail.sync" whoami "$SERVER4" 80; }
# Mail runs, in the process that forked the probe: the probe was not started by Mail.
forked_before_its_parent_executed_mail() {
  as_user sh -c "( sleep .3; exec \"$USER_HOME/probe\" whoami $SERVER4 80 >\"$USER_HOME/forked.out\" ) &
    exec \"$MAIL\" spawn /usr/bin/sleep 2"
  sandbox_wait_until 5 test -s "$USER_HOME/forked.out"
  cat "$USER_HOME/forked.out"
}
users_desktop_file_claiming_the_id() { as_user "$USER_HOME/probe" whoami "$SERVER4" 80; }
copy_of_the_program_in_a_users_folder() { as_user "$USER_HOME/fetch" whoami "$SERVER4" 80; }
writable_folder_in_the_chain() {
  as_user "$TREES/usr-local/bin-open/fetch" whoami "$SERVER4" 80
}
writable_program_inside_a_root_bundle() {
  as_user "$SANDBOX_STATE/Applications/Writable.app/Contents/MacOS/Writable" whoami "$SERVER4" 80
}
bind_mount_over_the_executable() {
  as_user unshare -Urm sh -c "mount --bind \"$USER_HOME/probe\" \"$MAIL\" &&
    exec \"$MAIL\" whoami $SERVER4 80"
}
bind_mount_over_contents_macos() {
  as_user unshare -Urm sh -c "mount --bind \"$USER_HOME/macos\" \"${MAIL%/*}\" &&
    exec \"$MAIL\" whoami $SERVER4 80"
}
prctl_mm_map_naming_mail_as_exe_file() {
  as_user unshare -Ur "$LOADER" "$USER_HOME/probe" as-exe "$MAIL" "$SERVER4" 80
}
ld_preload() { as_user env LD_PRELOAD=libc.so.6 "$MAIL" whoami "$SERVER4" 80; }
rewritten_command_line() {
  as_user bash -c "exec -a \"$MAIL\" \"$USER_HOME/probe\" whoami $SERVER4 80"
}

readonly IMPOSTORS=(named_like_an_identifier forked_before_its_parent_executed_mail
  users_desktop_file_claiming_the_id copy_of_the_program_in_a_users_folder
  writable_folder_in_the_chain writable_program_inside_a_root_bundle
  bind_mount_over_the_executable bind_mount_over_contents_macos
  prctl_mm_map_naming_mail_as_exe_file ld_preload rewritten_command_line)

# The lowest descriptor number the process does not use: a limit there leaves it none to open.
lowest_free_descriptor() {
  local n=0
  while [[ -e /proc/$1/fd/$n ]]; do n=$((n + 1)); done
  echo "$n"
}

case_impostors() {
  make_trees
  # Every name an impostor could borrow has a direct rule, the untrusted names included.
  local direct='"com.example.mail":"direct","org.example.Mailer":"direct",
    "/usr/local/bin/fetch":"direct","/usr/local/bin-open/fetch":"direct",
    "com.example.writable":"direct","untrusted:probe":"direct",
    "untrusted:com.example.mail.sync":"direct","probe":"direct","Mail":"direct"'
  start_extension_with "{\"rules\":{$direct,\"com.example.torrent\":\"block\"},
    \"blockedApps\":[\"com.example.torrent\"],\"vpnConnected\":true}"
  check "Mail itself goes direct" phys "$(path_of "$(as_user "$MAIL" whoami "$SERVER4" 80)")"
  check "the root program itself goes direct" phys \
    "$(path_of "$(as_user "$TREES/usr-local/bin/fetch" whoami "$SERVER4" 80)")"
  local impostor
  for impostor in "${IMPOSTORS[@]}"; do
    check "${impostor//_/ }: refused" vpn "$(path_of "$("$impostor" 2>&1 | tail -1)")"
  done

  # With the extension's descriptors exhausted the blocked application's bundle cannot be read:
  # whatever that flow gets, the failure is not remembered.
  # (The soft limit only: raising a hard limit again takes CAP_SYS_RESOURCE.)
  local limit soft
  limit=$(lowest_free_descriptor "$EXT_PID")
  soft=$(prlimit --pid "$EXT_PID" --nofile --noheadings --output SOFT)
  prlimit --pid "$EXT_PID" --nofile="$limit:"
  as_user "$SANDBOX_STATE/Applications/Torrent.app/Contents/MacOS/Torrent" whoami "$SERVER4" 80 \
    >/dev/null
  prlimit --pid "$EXT_PID" --nofile="$soft:"
  check "a bundle read failing with EMFILE is not remembered: blocked afterwards" refused \
    "$(path_of "$(as_user "$SANDBOX_STATE/Applications/Torrent.app/Contents/MacOS/Torrent" \
      whoami "$SERVER4" 80)")"
  check_true "log: the read failure is said" \
    ext_wait_for "not known now, asked again at its next flow"
}

run_case "${1:-}" prlimit
