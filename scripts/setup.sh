#!/usr/bin/env bash
# Installs every Debian package that building, running and testing QuillMate needs.
# Idempotent: apt-get update runs only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git python3
  clang-14 libclang-rt-14-dev clang-format-14
  libboost1.81-dev libssl-dev libsodium-dev libsqlite3-dev sqlite3
  libprotobuf-dev protobuf-compiler nlohmann-json3-dev libcurl4-openssl-dev
  libqrencode-dev libpng-dev zlib1g-dev libfmt-dev libzip-dev libexpat1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  zbar-tools  # the tests read QR code images back with a real decoder (zbarimg)
  python3-openpyxl  # the tests read .xlsx workbooks written by an independent writer
  libsignal-protocol-c-dev
  chromium
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done
# npm ships with some Node.js builds; only ask Debian for it when no npm is on the PATH.
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Browser tests drive Debian's chromium through playwright-core (no browser download).
root=$(cd "$(dirname "$0")/.." && pwd)
if [ ! -d "$root/tests/e2e/node_modules/playwright-core" ] && [ -f "$root/tests/e2e/package.json" ]; then
  (cd "$root/tests/e2e" && npm install --no-audit --no-fund --silent)
fi
