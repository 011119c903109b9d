#!/usr/bin/env bash
# Installs what building and testing Qor needs on a Debian machine.
# Safe to run again: it installs only what is missing.
set -euo pipefail

packages=(
  cmake g++ make ninja-build pkg-config
  zlib1g-dev libtommath-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-dev
  unicode-data
  python3 lua5.4 libpcre2-dev libedit-dev binutils
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages: ${missing[*]} (run as root to install)" >&2
    exit 1
  fi
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
