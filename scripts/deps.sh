#!/usr/bin/env bash
# Installs the Debian packages that building and testing Hearth need, or says which ones are missing.
set -euo pipefail

packages=(g++ g++-multilib clang libclang-rt-dev lld llvm cmake ninja-build binutils googletest libbenchmark-dev
          nlohmann-json3-dev libcli11-dev libncurses-dev tmux qemu-system-x86 swtpm clang-format
          libasan8 libubsan1 lib32asan8 lib32ubsan1 dosfstools mtools fdisk)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "hearth: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "hearth: missing packages; install them with:" >&2
  echo "  sudo apt-get install --no-install-recommends ${missing[*]}" >&2
  exit 1
fi
