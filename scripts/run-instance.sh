#!/bin/sh
# Lays out a self-contained ARDserver instance below VARDIR (configuration,
# spool, log, projects, export and a virtual drive lab) and runs the
# installed daemon from PREFIX in the foreground, in simulation mode, on
# 127.0.0.1:12411 (TLS: 12412). What is already there is kept: run it again and the
# configuration, the accounts, the sessions and the lab are as you left them.
#
#   usage: scripts/run-instance.sh PREFIX VARDIR
set -eu

if [ $# -ne 2 ]; then
  echo "usage: $0 PREFIX VARDIR" >&2
  exit 2
fi
PREFIX=$(cd "$1" && pwd)
mkdir -p "$2"
VARDIR=$(cd "$2" && pwd)
PORT=12411
TLS_PORT=12412
TOOLS="$PREFIX/lib/ardentis/bin"
LAB="$VARDIR/lab"
DAEMON="$PREFIX/sbin/ARDserver"

if [ ! -x "$DAEMON" ]; then
  echo "error: $DAEMON is not installed (run make install first)" >&2
  exit 1
fi

mkdir -p "$VARDIR/etc" "$VARDIR/spool" "$VARDIR/log" "$VARDIR/projects" "$VARDIR/export"
chmod 700 "$VARDIR/etc"

CONFIG="$VARDIR/etc/config"
if [ ! -s "$CONFIG" ]; then
  cat > "$CONFIG" <<EOF
# ARDserver demonstration instance, made by make run.
# Edit it here or through the configuration pages; see config.html.

# Virtual drives: the simulation programs stand in for cdrecord and friends.
simulation=on
# Debian's wodim (and the lab's copy of it) calls itself a DVD build.
tryPatchedCdrecord=on
portNo=$PORT
# Encrypted connections (browsers: https://, ardburn --tls); the first
# start makes a self-signed certificate in etc/ and logs its fingerprint.
tlsPortNo=$TLS_PORT
# Passwords (login, the configuration pages) only over TLS.
requireTLSForPasswords=on
logLevel=4

spoolDir=$VARDIR/spool
logDir=$VARDIR/log
projectsDir=$VARDIR/projects
exportDir=$VARDIR/export

dvd+rw-mediainfoPath=$TOOLS/dvd+rw-mediainfo-dummy
EOF
  echo "Created $CONFIG"
fi

# The port the configuration names now (it may have been changed on the
# configuration pages since the file was made).
CONFIGURED_PORT=$(sed -n 's/^portNo[[:space:]=]*\([0-9][0-9]*\)[[:space:]]*$/\1/p' "$CONFIG" | tail -n 1)
PORT=${CONFIGURED_PORT:-$PORT}
PORT_OPTION=""
[ "$PORT" = 12411 ] || PORT_OPTION=" --port $PORT"
CONFIGURED_TLS_PORT=$(sed -n 's/^tlsPortNo[[:space:]=]*\([0-9][0-9]*\)[[:space:]]*$/\1/p' "$CONFIG" | tail -n 1)
TLS_PORT=${CONFIGURED_TLS_PORT:-0}
TLS_OPTION=" --tls"
[ "$TLS_PORT" = 12412 ] || TLS_OPTION=" --tls --port $TLS_PORT"

# The daemon keeps the identity of whoever runs it, so that everything
# below VARDIR stays accessible; "user" and "group" count only here.
if [ ! -e "$CONFIG-root" ]; then
  printf 'user=%s\ngroup=%s\n' "$(id -un)" "$(id -gn)" > "$CONFIG-root"
fi

# Accounts are added with ARDuseradd or by clients (newAccount).
[ -e "$VARDIR/etc/accounts" ] || : > "$VARDIR/etc/accounts"
chmod 600 "$VARDIR/etc/accounts"

export ARDSIM_DIR="$LAB"
if [ -x "$PREFIX/bin/ardsim" ]; then
  if [ ! -e "$LAB/lab.conf" ]; then
    "$PREFIX/bin/ardsim" init
    "$PREFIX/bin/ardsim" autoload on
    # Fast enough to wait for, slow enough to watch the progress.
    "$PREFIX/bin/ardsim" speed 4
    "$PREFIX/bin/ardsim" insert 0 CD-R
    "$PREFIX/bin/ardsim" insert 1 DVD+RW
  fi
  "$PREFIX/bin/ardsim" status
else
  echo "note: $PREFIX/bin/ardsim is not installed: the daemon runs without virtual drives"
fi

export ARDserverConfig="$CONFIG"
export ARDENTIS_DEV_ROOT="$LAB/dev"
export ARDENTIS_PROC_ROOT="$LAB/proc"
export ARDENTIS_BIND_ADDRESS=127.0.0.1
export BINDIR="$TOOLS"
export TOOLSDIR="$TOOLS"
export HTTPDIR="$PREFIX/share/ardentis/www"
export LOGDIR="$VARDIR/log"
export SPOOLDIR="$VARDIR/spool"
export PROJECTSDIR="$VARDIR/projects"
export EXPORTDIR="$VARDIR/export"
export pidFile="$VARDIR/ARDserver.pid"

cat <<EOF

ARDserver runs in the foreground; stop it with Ctrl-C.

  Point a browser at http://127.0.0.1:$PORT/ (status page: http://127.0.0.1:$PORT/status.html)
  The configuration pages ask for the administrator password, which is kept in
    $VARDIR/etc/password
  Burn a folder onto a virtual drive:
    $PREFIX/bin/ardburn$PORT_OPTION burn SOME/FOLDER --verify
EOF
if [ "$TLS_PORT" != 0 ]; then
  cat <<EOF
  Encrypted: https://127.0.0.1:$TLS_PORT/ with a self-signed certificate (its
    fingerprint is in the log below and on the About page), and
    $PREFIX/bin/ardburn$TLS_OPTION burn SOME/FOLDER   (asks once to trust it)
EOF
fi
cat <<EOF
  Other commands: $PREFIX/bin/ardburn --help   (drives, upload, sessions, blank, copy)
  Add an account: ARDserverConfig=$CONFIG $PREFIX/sbin/ARDuseradd NAME
  The virtual drives: ARDSIM_DIR=$LAB $PREFIX/bin/ardsim status
  The log goes to this terminal; the statistics to $VARDIR/log/

EOF

exec "$DAEMON" --fg --stdout --config="$CONFIG"
