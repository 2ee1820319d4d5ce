#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, when missing.
# One list for the whole project: add new packages here.
set -euo pipefail

PACKAGES=(
  build-essential
  cmake
  g++
  pkg-config
  libre-dev
  libssl-dev
  zlib1g-dev
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  clang
  libclang-rt-14-dev
  dnsmasq-base
  kamailio
  tcpdump
  openssl
  qemu-user
  nlohmann-json3-dev
  time
  openjdk-17-jdk-headless
  junit5
  sip-tester
  clang-format
  clang-tidy
  pulseaudio
  pulseaudio-utils
  libpulse-dev
  baresip-core
  baresip-x11
  valgrind
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Sources fetched from the npm registry (pinned, integrity-checked).
for hook in "$(dirname "$0")"/deps.d/*.sh; do
  [ -e "$hook" ] || continue
  bash "$hook"
done
