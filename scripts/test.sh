#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer, runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh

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
