#!/bin/sh
# Builds the Debian packages (ardserver, ardburn, ardsim) from this
# checkout with dpkg-buildpackage, in a copy of the sources below OUTDIR so
# that the checkout stays clean; the .deb files end in OUTDIR. The tests
# are left out of the package build (make test runs them).
#
#   usage: packaging/build-packages.sh OUTDIR
set -eu

if [ $# -ne 1 ]; then
  echo "usage: $0 OUTDIR" >&2
  exit 2
fi
SRC=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
OUT=$(cd "$1" && pwd)
VERSION=$(dpkg-parsechangelog -l "$SRC/debian/changelog" -S Version)
TREE="$OUT/src/ardentis-$VERSION"

for tool in dpkg-buildpackage dh; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "error: $tool is missing: apt-get install dpkg-dev debhelper" >&2
    exit 1
  fi
done

# The files of the checkout that git knows or would add, without the
# build trees.
rm -rf "$OUT/src"
mkdir -p "$TREE"
if git -C "$SRC" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$SRC" && git ls-files -z --cached --others --exclude-standard) |
    (cd "$SRC" && xargs -0 cp --parents -P -t "$TREE" 2>/dev/null) || true
  # Files deleted in the working tree but still in the index are skipped.
else
  (cd "$SRC" && tar --exclude=./build --exclude=./var -cf - .) | (cd "$TREE" && tar -xf -)
fi

rm -f "$OUT"/*.deb "$OUT"/*.changes "$OUT"/*.buildinfo
cd "$TREE"
DEB_BUILD_OPTIONS="nocheck noautodbgsym parallel=${JOBS:-$(nproc)} ${DEB_BUILD_OPTIONS:-}" \
  dpkg-buildpackage -us -uc -b
mv ../*.deb ../*.changes ../*.buildinfo "$OUT"/
ls "$OUT"/*.deb
