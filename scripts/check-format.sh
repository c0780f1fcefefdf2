#!/bin/sh
# Every C++ file of the repository in the layout of .clang-format; prints
# the files that are not and ends with 1. Mend them with clang-format -i.
set -eu
cd "$(dirname "$0")/.."
if git rev-parse --git-dir >/dev/null 2>&1; then
  files=$(git ls-files '*.h' '*.cpp')
else
  files=$(find common src client sim helpers tests bench fuzz doc -name '*.h' -o -name '*.cpp')
fi
bad=""
for f in $files; do
  [ -f "$f" ] || continue
  clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || bad="$bad $f"
done
if [ -n "$bad" ]; then
  echo "not in the layout of .clang-format (clang-format -i FILE mends it):"
  for f in $bad; do echo "  $f"; done
  exit 1
fi
echo "every C++ file is in the layout of .clang-format"
