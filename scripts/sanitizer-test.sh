#!/bin/sh
# Builds the tree with a sanitizer in a build directory of its own
# (build/asan or build/tsan), installs it into that directory's stage/ and
# runs the unit, lab, helper and end-to-end tests against it. Ends non-zero
# on a failed test and on any sanitizer report, also one from a process
# whose exit status nobody looks at (a tool the daemon ran, the daemon at
# its end): every report goes to a file below reports/, printed at the end.
#
#   usage: scripts/sanitizer-test.sh address|thread
#   JOBS=N sets the build's and ctest's parallelism (default: nproc);
#   ASAN_OPTIONS, UBSAN_OPTIONS, LSAN_OPTIONS and TSAN_OPTIONS given from
#   outside are laid over the settings below (for example halt_on_error=0
#   to see every race of one run).
set -eu

case "${1:-}" in
  address) name=asan ;;
  thread) name=tsan ;;
  *)
    echo "usage: $0 address|thread" >&2
    exit 2
    ;;
esac
kind=$1
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${JOBS:-$(nproc)}
build="$root/build/$name"
prefix="$build/stage"
reports="$build/reports"

scripts/deps.sh
cmake -S . -B "$build" -DARD_SANITIZE="$kind" -DARD_BENCH=OFF -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
cmake --build "$build" -j"$jobs"
cmake --install "$build" --prefix "$prefix" >/dev/null

rm -rf "$reports"
mkdir -p "$reports"
# Every runtime reads the common options (log_path) from each of its
# variables, the last one read winning: all of them name the same files.
# halt_on_error: the test that meets a report fails, instead of a daemon
# that goes on and ends through _exit with status 0.
log="log_path=$reports/report"
export ASAN_OPTIONS="$log:handle_abort=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export LSAN_OPTIONS="$log${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export UBSAN_OPTIONS="$log:print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
# report_thread_leaks=0: the daemon's threads are detached, and a test's
# std::thread that is not joined ends the test by itself (std::terminate);
# what is left are forked children whose exec failed, which inherit the
# record of a test thread that had finished but was not yet joined.
export TSAN_OPTIONS="$log:halt_on_error=1:second_deadlock_stack=1:report_thread_leaks=0${TSAN_OPTIONS:+:$TSAN_OPTIONS}"

status=0
(cd "$build" && ARD_PREFIX="$prefix" ctest --output-on-failure -j"$jobs" --timeout 900 </dev/null) || status=$?

# A file may also hold only a note of the runtime's own (the leak check
# could not stop a thread that was ending, say): shown, but no failure.
reported=0
for f in $(find "$reports" -type f | sort); do
  if grep -qE 'ERROR: |WARNING: ThreadSanitizer|runtime error|SUMMARY: ' "$f"; then
    echo "=== sanitizer report $f"
    reported=$((reported + 1))
  else
    echo "=== sanitizer note $f"
  fi
  cat "$f"
done
if [ "$reported" -gt 0 ]; then
  echo "error: $reported sanitizer report(s) in $reports" >&2
  status=1
fi
exit $status
