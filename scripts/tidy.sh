#!/bin/sh
# Runs clang-tidy with the checks of .clang-tidy over every source file of
# the build in build/ (its compile_commands.json; configured here when it
# is missing) and ends non-zero when it reports anything.
#
#   usage: scripts/tidy.sh [FILE-REGEX]    (default: every file)
#   JOBS=N: files checked in parallel (default: nproc)
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${JOBS:-$(nproc)}
build="$root/build"

scripts/deps.sh clang-tidy-14
tidy=run-clang-tidy-14
if [ ! -f "$build/compile_commands.json" ]; then
  cmake -S . -B "$build" >/dev/null
fi
# Sources that other sources include are checked there; the build's own
# generated files are not ours.
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# The build is gcc's: clang does not know all of its warning options.
"$tidy" -p "$build" -j "$jobs" -quiet -extra-arg=-Wno-unknown-warning-option "${1:-$root/(src|client|sim|helpers|tests|bench|fuzz)/}" \
  >"$out" 2>&1 || true
findings=$(sed 's/\x1b\[[0-9;]*m//g' "$out" | grep -E '^/.*: (warning|error): ' | sort -u || true)
if [ -n "$findings" ]; then
  echo "$findings" | sed "s|^$root/||"
  echo "error: clang-tidy: $(echo "$findings" | wc -l) finding(s)" >&2
  exit 1
fi
if grep -q "Error while processing" "$out"; then
  sed 's/\x1b\[[0-9;]*m//g' "$out" | grep -B5 "Error while processing" >&2
  exit 1
fi
echo "clang-tidy: no findings"
