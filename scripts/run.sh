#!/usr/bin/env bash
# Installs what is missing, builds QuillMate in Release mode and starts it in the current folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
(cd "$root" && cmake --preset release >/dev/null && cmake --build --preset release -j "$(nproc)")
exec "$root/build/release/src/app/quillmate" "$@"
