#!/bin/sh
# Installs the Debian packages the build, the daemon and the tests need,
# but only when one is missing, so that repeated runs cost nothing.
#   usage: scripts/deps.sh [run] [PACKAGE...]
# Packages named as arguments are wanted as well (tools of one make target).
set -eu

# What the daemon, the client and the lab need to build and run (make run).
RUN_PACKAGES="
  build-essential cmake pkg-config
  libcrypt-dev libiso9660-dev libcdio-dev libsystemd-dev libssl-dev openssl nlohmann-json3-dev
  genisoimage wodim growisofs dvd+rw-tools cdrdao
  sox libsox-fmt-all mpg123 vorbis-tools procps python3
"
# And what the tests and benchmarks need besides (make test).
TEST_PACKAGES="
  googletest libgtest-dev libgmock-dev libbenchmark-dev lame
  chromium chromium-driver nginx-light wrk
  curl netcat-openbsd man-db faketime clang-format
"
# "deps.sh run" installs the first list only.
PACKAGES="$RUN_PACKAGES $TEST_PACKAGES"
if [ "${1:-}" = run ]; then
  PACKAGES="$RUN_PACKAGES"
  shift
fi
PACKAGES="$PACKAGES $*"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

if [ -n "$missing" ]; then
  echo "Installing missing Debian packages:$missing"
  if [ "$(id -u)" -ne 0 ]; then
    echo "error: run as root to install packages (or install them by hand)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  # Another apt run (an unattended upgrade, a package test) may hold the
  # lock for a while: wait for it rather than fail.
  apt-get -o DPkg::Lock::Timeout=600 update -q </dev/null
  # shellcheck disable=SC2086
  apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends $missing </dev/null
fi
