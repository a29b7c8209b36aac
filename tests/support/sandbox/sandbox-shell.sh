# The sandbox's shell (scripts/sandbox.sh --shell), sourced after sandbox-network.sh: a shell in
# the laptop, where the extension runs, that sees the extension's files, channel and bus on their
# default paths (it shares the extension's mount namespace), so that forkgatectl works there as on
# a real machine. The sandbox's applications are commands that run as the sandbox's user in its
# cgroup and say which path each connection took, as the WAN's server saw it.
# shellcheck shell=bash

readonly SHELL_BIN="$SANDBOX_STATE/bin"

# Runs a command in the laptop and in the extension's mount namespace.
in_extension_view() { nsenter --target "$EXT_PID" --mount --net -- "$@"; }

# Writes the laptop's commands into SHELL_BIN, the values of this run filled in.
sandbox_shell_commands() {
  mkdir -p "$SHELL_BIN" || return 1
  install -m 0755 "${FORKGATECTL:?FORKGATECTL names the forkgatectl program}" \
    "$SHELL_BIN/forkgatectl" || return 1
  local cgroup_procs=""
  [[ -n $SANDBOX_CGROUP ]] && cgroup_procs="/sys/fs/cgroup/${SANDBOX_CGROUP##*/}/cgroup.procs"

  # What a source address the server saw says about the path.
  cat >"$SHELL_BIN/sandbox-path-of" <<EOF
#!/usr/bin/env bash
case \$1 in
  $PHYS4 | $PHYS6) echo "the physical link (direct)" ;;
  $VPN4 | $VPN6) echo "the VPN" ;;
  *) echo "?" ;;
esac
EOF

  cat >"$SHELL_BIN/sandbox-app" <<EOF
#!/usr/bin/env bash
# sandbox-app NAME [COMMAND ARGS...]: the sandbox's application NAME (Mail, Browser, Torrent),
# as the sandbox's user in its cgroup; without a command, a connection to the server's port 443.
# Each line the application prints with the source address the server saw is followed by the
# path that address stands for.
name=\$1
shift
((\$#)) || set -- whoami $SERVER4 443
if [[ -n "$cgroup_procs" ]]; then echo \$\$ >"$cgroup_procs" || exit 1; fi
timeout 3600 setpriv --reuid=$NOBODY_UID --regid=$NOBODY_GID --clear-groups -- \\
  "$SANDBOX_STATE/Applications/\$name.app/Contents/MacOS/\$name" "\$@" |
  while IFS= read -r line; do
    printf '%s\n' "\$line"
    source=\$(sed -n 's/^\(path=\|answer=\)\([^ ]*\).*/\2/p' <<<"\$line")
    [[ -n \$source ]] && printf '  the server saw %s: %s\n' "\$source" "\$(sandbox-path-of "\$source")"
  done
exit "\${PIPESTATUS[0]}"
EOF

  local name
  for name in Mail Browser Torrent; do
    printf '#!/usr/bin/env bash\nexec sandbox-app %s "$@"\n' "$name" >"$SHELL_BIN/${name,,}"
  done
  cat >"$SHELL_BIN/browser-helper" <<EOF
#!/usr/bin/env bash
# The browser starts its helper, a program outside any bundle, which connects.
((\$#)) || set -- whoami $SERVER4 443
exec sandbox-app Browser spawn "$BROWSER_HELPER" "\$@"
EOF

  cat >"$SHELL_BIN/server-log" <<EOF
#!/usr/bin/env bash
# Every connection and datagram the WAN's server saw, with the path its source stands for.
while read -r protocol port source; do
  printf '%s %-5s from %-15s %s\n' "\$protocol" "\$port" "\$source" "\$(sandbox-path-of "\$source")"
done <"$SANDBOX_STATE/connections.log"
EOF

  cat >"$SHELL_BIN/extension-log" <<EOF
#!/usr/bin/env bash
# The extension's log (it has no journal here): the last 20 lines, or as many as given; -f follows.
if [[ \${1:-} == -f ]]; then exec tail -f "$EXT_LOG"; fi
exec tail -n "\${1:-20}" "$EXT_LOG"
EOF

  cat >"$SHELL_BIN/vpn-link" <<EOF
#!/usr/bin/env bash
# The VPN's link goes down or comes back; telling the extension is forkgatectl vpn down|up.
case \${1:-} in
  down) ip link set fgvpn0 down ;;
  up) ip link set fgvpn0 up && ip route replace default dev fgvpn0 metric 50 &&
    ip -6 route replace default dev fgvpn0 metric 50 ;;
  *) echo "usage: vpn-link down|up" >&2; exit 2 ;;
esac
EOF

  cat >"$SHELL_BIN/sandbox-help" <<EOF
#!/usr/bin/env bash
cat <<'HELP'
You are root in the sandbox's laptop, where forkgate-extension runs. forkgatectl works here as on
a real machine (forkgatectl --help). The applications, each run as the sandbox's user:
  mail, browser, torrent [COMMAND ARGS]   com.example.mail, com.example.browser,
                                          com.example.torrent; without a command they connect to
                                          $SERVER4 port 443. Commands: whoami HOST PORT,
                                          udp HOST PORT, hold HOST PORT, bulk HOST PORT BYTES
  browser-helper [COMMAND ARGS]           the browser's helper, a program outside any bundle
The WAN's server is $SERVER4 and $SERVER6 (TCP 80, 443, 9000; UDP 53, 443, 5000). It sees
$PHYS4 / $PHYS6 for the physical link (direct) and $VPN4 / $VPN6 for the VPN.
  server-log        every connection the server saw, with its path
  extension-log     the extension's log (-f follows)
  vpn-link down|up  the VPN's link goes down or comes back (then: forkgatectl vpn down|up)
Leave with exit (or Ctrl-D): the sandbox is taken down.
HELP
EOF
  chmod 0755 "$SHELL_BIN"/*
  chmod -R a+rX "$SHELL_BIN"
}

# The shell: interactive on a terminal, otherwise reading its commands from standard input.
sandbox_shell() {
  sandbox_shell_commands || return 1
  local rc="$SANDBOX_STATE/shellrc"
  cat >"$rc" <<EOF
PS1='forkgate-sandbox:laptop# '
cd "$SANDBOX_STATE" || true
EOF
  local shell=(bash --noprofile --rcfile "$rc" -i)
  [[ -t 0 ]] || shell=(bash --noprofile --norc -s)
  in_extension_view env PATH="$SHELL_BIN:$PATH" HISTFILE="$SANDBOX_STATE/history" \
    HOME="$SANDBOX_STATE" "${shell[@]}"
}
