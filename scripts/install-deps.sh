#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config help2man lintian
  clang-14 clang-format-14 libfuzzer-14-dev libclang-rt-14-dev git
  nlohmann-json3-dev libplist-dev libsystemd-dev dbus-daemon dbus-bin dbus-system-bus-common
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libmnl-dev libnetfilter-queue-dev iptables iproute2 socat util-linux jq python3
  libbpf-dev bpftool llvm-14 systemd dpkg-dev
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
fi
