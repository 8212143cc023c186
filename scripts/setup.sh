#!/usr/bin/env bash
# Installs the Debian packages that building and running QuillMate need, and nothing more:
#   scripts/setup.sh          the program
#   scripts/setup.sh --demo   also what quillmate-demo's simulated services need
# What only tests and benchmarks need is installed by scripts/setup-tests.sh (scripts/test.sh
# runs it). Idempotent: apt-get update runs only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config
  libboost1.81-dev libssl-dev libsodium-dev libsqlite3-dev
  libprotobuf-dev protobuf-compiler nlohmann-json3-dev libcurl4-openssl-dev
  libqrencode-dev libpng-dev zlib1g-dev libfmt-dev libzip-dev libexpat1-dev
)
for arg in "$@"; do
  case "$arg" in
    # The simulated WhatsApp contacts are independent Signal peers.
    --demo) packages+=(libsignal-protocol-c-dev) ;;
    *) packages+=("$arg") ;;
  esac
done

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
