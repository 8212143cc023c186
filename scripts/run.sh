#!/usr/bin/env bash
# Installs what is missing, builds QuillMate in Release mode and starts it in the current folder.
#   scripts/run.sh [OPTION]...          the program (see --help)
#   scripts/run.sh --demo [OPTION]...   the demo: simulated Google and WhatsApp, nothing is sent
# Only the binary asked for is built: no tests, no benchmarks.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

demo=0
args=()
for a in "$@"; do
  if [ "$a" = "--demo" ]; then demo=1; else args+=("$a"); fi
done

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
if [ "$demo" = 1 ]; then
  bash "$root/scripts/setup.sh" --demo
  (cd "$root" && cmake --preset release -DQM_BUILD_DEMO=ON >/dev/null &&
    cmake --build --preset release -j "$(nproc)" --target quillmate-demo)
  exec "$root/build/release/src/demo/quillmate-demo" ${args[@]+"${args[@]}"}
fi
bash "$root/scripts/setup.sh"
(cd "$root" && cmake --preset release >/dev/null && cmake --build --preset release -j "$(nproc)" --target quillmate)
exec "$root/build/release/src/app/quillmate" ${args[@]+"${args[@]}"}
