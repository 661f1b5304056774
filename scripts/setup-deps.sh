#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the emulated kit need.
set -euo pipefail
pkgs=(
  build-essential cmake pkg-config g++ clang libclang-rt-14-dev
  libssl-dev libiw-dev libgtest-dev libgmock-dev libbenchmark-dev
  wpasupplicant wireless-tools bridge-utils busybox udhcpd
  net-tools iproute2 procps strace clang-format iptables
  g++-arm-linux-gnueabihf g++-aarch64-linux-gnu qemu-user
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup-deps: need root to install: ${missing[*]}" >&2
    exit 1
  fi
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi
