#!/usr/bin/env bash
# Installs a QuillMate package into a clean Debian root and starts it there:
#   tests/package/package_test.sh build/package/quillmate_<version>_<arch>.deb
# The root is made with debootstrap (minbase) once and kept in QM_CHROOT_CACHE; each run copies
# it afresh. apt-get in the root installs the package with what it depends on, so a missing
# dependency fails here. Then, in an empty folder of the root, `quillmate` must serve its page,
# and `quillmate-demo` its own; --help and --version must answer.
set -euo pipefail
deb=$(realpath "$1")
suite=${QM_CHROOT_SUITE:-bookworm}
mirror=${QM_CHROOT_MIRROR:-http://deb.debian.org/debian}
cache=${QM_CHROOT_CACHE:-$HOME/.cache/quillmate/chroot-$suite}
started=$(date +%s)

fail() { echo "package test: $*" >&2; exit 1; }

if [ ! -x "$cache/bin/sh" ]; then
  rm -rf "$cache.part"
  mkdir -p "$(dirname "$cache")"
  debootstrap --variant=minbase "$suite" "$cache.part" "$mirror" >/dev/null
  mv "$cache.part" "$cache"
fi

root=$(mktemp -d /tmp/qm-pkgroot-XXXXXX)
pids=()
cleanup() {
  for p in ${pids[@]+"${pids[@]}"}; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for m in proc dev; do mountpoint -q "$root/$m" && umount -l "$root/$m"; done
  rm -rf "$root"
}
trap cleanup EXIT
cp -a "$cache/." "$root/"
cp /etc/resolv.conf "$root/etc/resolv.conf"
mount --bind /dev "$root/dev"
mount -t proc proc "$root/proc"
cp "$deb" "$root/tmp/"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "$@"; }

in_root apt-get update -qq
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  "/tmp/$(basename "$deb")" >/dev/null

# Runtime libraries only: nothing to build with came along.
if dev=$(in_root dpkg-query -W -f='${Package}\n' | grep -E -- '-dev$|^(gcc|g\+\+|cpp|cmake|clang)(-|$)'); then
  fail "build packages installed with it: $dev"
fi
in_root test -f /usr/share/applications/quillmate.desktop || fail "no desktop entry"
[ "$(in_root quillmate --version)" = "quillmate $(dpkg-deb -f "$deb" Version)" ] || fail "--version: $(in_root quillmate --version)"
in_root quillmate --help | grep -q -- "--data-dir" || fail "--help names no --data-dir"

# Starts a binary of the package in an empty folder of the root and fetches its page.
serve() {
  local name=$1 port=$2 folder=$3 log="$root/tmp/$1.log"
  mkdir -p "$root$folder"
  in_root sh -c "cd $folder && exec $name --no-browser --port $port" >"$log" 2>&1 &
  pids+=($!)
  if ! timeout 60 sh -c "until grep -q 'http server started' '$log'; do sleep 0.2; done"; then
    cat "$log" >&2
    fail "$name did not start"
  fi
  python3 - "$port" <<'PY' || fail "$name served no page"
import sys, urllib.request
page = urllib.request.urlopen(f"http://127.0.0.1:{sys.argv[1]}/", timeout=10).read().decode()
assert "<title>QuillMate</title>" in page, page[:200]
PY
}
serve quillmate 4471 /tmp/empty
[ -f "$root/tmp/empty/quillmate.db" ] || fail "quillmate made no database in its folder"
serve quillmate-demo 4472 /tmp/empty-demo
grep -q "MODE DEMO" "$root/tmp/quillmate-demo.log" || fail "the demo did not say it is one"

echo "package test: $(basename "$deb") installs and runs in a clean $suite root ($(( $(date +%s) - started ))s)"
