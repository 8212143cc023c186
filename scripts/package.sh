#!/usr/bin/env bash
# Builds the Debian package build/package/quillmate_<version>_<arch>.deb: quillmate (its page
# inside), quillmate-demo and their desktop entries; it depends on runtime libraries only.
# Prints the package's path.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh --demo
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
cmake --preset package >/dev/null
cmake --build --preset package -j "$(nproc)"
rm -f build/package/quillmate_*.deb
(cd build/package && cpack -G DEB >/dev/null)
ls "$root"/build/package/quillmate_*.deb
