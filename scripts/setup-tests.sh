#!/usr/bin/env bash
# Installs what the tests, benchmarks and fuzz targets need on top of scripts/setup.sh's
# packages: GoogleTest, Google Benchmark, clang, the independent Signal library, chromium and
# the browser tests' npm module, and the tools of the package test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

bash "$root/scripts/setup.sh" --demo \
  git python3 sqlite3 \
  clang-14 libclang-rt-14-dev clang-format-14 \
  libgtest-dev libgmock-dev libbenchmark-dev \
  zbar-tools `# the tests read QR code images back with a real decoder (zbarimg)` \
  python3-openpyxl `# the tests read .xlsx workbooks written by an independent writer` \
  chromium \
  debootstrap `# the package test installs the .deb into a clean Debian root`

# npm ships with some Node.js builds; only ask Debian for it when no npm is on the PATH.
extra=()
if ! command -v node >/dev/null 2>&1; then extra+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then extra+=(npm); fi
if [ "${#extra[@]}" -gt 0 ]; then bash "$root/scripts/setup.sh" "${extra[@]}"; fi

# Browser tests drive Debian's chromium through playwright-core (no browser download).
if [ ! -d "$root/tests/e2e/node_modules/playwright-core" ] && [ -f "$root/tests/e2e/package.json" ]; then
  (cd "$root/tests/e2e" && npm install --no-audit --no-fund --silent)
fi
