#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer, runs every test.
# QM_PACKAGE_TEST=1 also builds the Debian package and installs and starts it in a clean Debian
# root (debootstrap; several minutes, and it needs the Debian mirror).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup-tests.sh

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# Clones in other folders (CI) reuse what an earlier build compiled.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
jobs=$(nproc)

cmake --preset asan-ubsan >/dev/null
cmake --build --preset asan-ubsan -j "$jobs"

# The libFuzzer targets build with clang; ctest runs each briefly as a smoke test.
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs" --target fuzz_targets

ctest --preset asan-ubsan -j "$jobs"

if [ "${QM_PACKAGE_TEST:-0}" = 1 ]; then
  deb=$(bash scripts/package.sh | tail -n 1)
  bash tests/package/package_test.sh "$deb"
fi
