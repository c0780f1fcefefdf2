#!/bin/sh
# Renders each manual page with man -l as lintian does and fails on any
# warning of groff or man.
#   usage: check-manpages.sh PAGE...
set -u
if ! command -v man >/dev/null 2>&1; then
  echo "man is not installed (package man-db)" >&2
  exit 1
fi
status=0
for page in "$@"; do
  if [ ! -s "$page" ]; then
    echo "$page: missing or empty" >&2
    status=1
    continue
  fi
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
  if [ -n "$warnings" ]; then
    echo "$page:" >&2
    echo "$warnings" >&2
    status=1
  fi
  text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>/dev/null | head -n 3)
  if [ -z "$text" ]; then
    echo "$page: renders to nothing" >&2
    status=1
  fi
done
exit $status
