#!/usr/bin/env bash
# scripts/sandbox.sh --shell, fed a session on standard input as a user would type it: the
# README's forkgatectl lines route Mail direct in the laptop, the applications say which path
# each connection took, the server's log shows them, and leaving the shell takes the sandbox down.
#
# Exit status: 0 passed, 1 failed, 77 skipped (not root, or an extension that cannot intercept on
# this machine: the reason is printed).
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
[[ $EUID -eq 0 ]] || { echo "skipped: the sandbox needs root"; exit 77; }

failures=0
check() {
  local what=$1 pattern=$2
  if grep -qE -- "$pattern" <<<"$transcript"; then
    printf '  ok    %s\n' "$what"
  else
    printf '  FAIL  %s: no line matches %s\n' "$what" "$pattern"
    failures=$((failures + 1))
  fi
}

transcript=$(timeout 150 scripts/sandbox.sh --shell 2>&1 <<'SESSION'
echo "== before"
mail
forkgatectl rule set com.example.mail direct
sleep 0.5
echo "== after"
mail
mail whoami 2001:db8:100::1 80
browser
echo "== follow"
timeout 3 forkgatectl log --app com.example.mail --follow
echo "== server"
server-log
echo "== status"
forkgatectl status
SESSION
)
status=$?
printf '%s\n' "$transcript"
if grep -q "does not intercept on this machine" <<<"$transcript"; then
  echo "skipped: $(grep -m1 "does not intercept" <<<"$transcript")"
  exit 77
fi
[[ $status -eq 0 ]] || { echo "FAIL: the shell ended with status $status"; failures=$((failures + 1)); }

transcript_all=$transcript
section() { sed -n "/^== $1\$/,/^== /p" <<<"$transcript_all"; }
transcript=$(section before)
check "Mail goes through the VPN before any rule" "the server saw 198\.18\.2\.2: the VPN"
transcript=$(section after)
check "after forkgatectl rule set, Mail leaves on the physical link" \
  "^  the server saw 198\.18\.1\.2: the physical link \(direct\)$"
check "and so over IPv6" "^  the server saw 2001:db8:1::2: the physical link \(direct\)$"
check "the browser still goes through the VPN" "^  the server saw 198\.18\.2\.2: the VPN$"
transcript=$(section follow)
check "forkgatectl log --app --follow shows Mail's direct flow" \
  "mail +com\.example\.mail +direct +direct +198\.18\.100\.1:443 +tcp +up"
check "and its IPv6 one" "mail +com\.example\.mail +direct +direct +\[2001:db8:100::1\]:80 +tcp +up"
transcript=$(section server)
check "the server's log shows the direct connection" \
  "^tcp 443 +from 198\.18\.1\.2 +the physical link \(direct\)$"
transcript=$(section status)
check "forkgatectl status reaches the extension on its default socket" "^extension +active$"

# Everything the run made is gone once the shell is left.
transcript=$transcript_all
run=$(sed -n 's/^laptop \(fgsbx-[0-9]*\)-laptop:.*/\1/p' <<<"$transcript" | head -1)
if [[ -z $run ]]; then
  echo "  FAIL  the transcript names no sandbox"
  failures=$((failures + 1))
else
  left=$( (ip netns list | grep "^$run-"; ls -d "/var/tmp/$run" 2>/dev/null;
    awk '$3 == "cgroup2" {print $2}' /proc/mounts | while read -r root; do
      ls -d "$root/$run" 2>/dev/null; done) | tr '\n' ' ')
  if [[ -z $left ]]; then
    echo "  ok    leaving the shell removed the sandbox $run"
  else
    echo "  FAIL  left behind: $left"
    failures=$((failures + 1))
  fi
fi
((failures == 0)) || { echo "sandbox shell: $failures checks failed"; exit 1; }
echo "sandbox shell: passed"
