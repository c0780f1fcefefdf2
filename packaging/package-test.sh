#!/bin/sh
# The Debian packages as an administrator meets them: built from this
# checkout (on two cores, timed), installed with apt-get (which pulls their
# dependencies), the daemon started by the installed unit where systemd
# runs, else from the installed paths with the installed configuration, a
# folder burnt with the installed ardburn on a lab made with the installed
# ardsim, the TLS port with the certificate the first start made (curl,
# openssl s_client, ardburn --tls), the man pages rendered, lintian run,
# then the packages removed and
# purged, leaving nothing they made. Then again over a service account of
# the same name that exists already, and over one that belongs to a person.
#
# It changes the machine (packages, a system user): CI runs it after make
# test, as root; it is not part of make test.
#
#   usage: packaging/package-test.sh
#   environment: PACKAGE_TEST_PORT (default 12411), PACKAGE_TEST_TLS_PORT
#   (default 12412), OUT (default build/packages),
#   PACKAGE_TEST_PREBUILT=1 (use the packages already in OUT)
set -eu
cd "$(dirname "$0")/.."
ROOT=$PWD
OUT=${OUT:-$ROOT/build/packages}
PORT=${PACKAGE_TEST_PORT:-12411}
TLS_PORT=${PACKAGE_TEST_TLS_PORT:-12412}
WORK=$(mktemp -d /tmp/ard-package-test-XXXXXX)
DAEMON_PID=""
TEST_ACCOUNT=""  # set while an ardserve account made by this test exists
PACKAGES="ardserver ardburn ardsim"
export DEBIAN_FRONTEND=noninteractive

step() { printf '\n=== %s\n' "$*"; }
fail() {
  echo "package test FAILED: $*" >&2
  exit 1
}
check() {  # DESCRIPTION COMMAND...
  what=$1
  shift
  if "$@"; then echo "ok: $what"; else fail "$what"; fi
}
stop_daemon() {
  if [ -n "$DAEMON_PID" ] && kill -0 "$DAEMON_PID" 2>/dev/null; then
    kill -TERM "$DAEMON_PID"
    wait "$DAEMON_PID" 2>/dev/null || true
  fi
  DAEMON_PID=""
}
cleanup() {
  stop_daemon
  rm -rf "$WORK"
  rm -rf /run/systemd/system/ARDserver.service.d
  # After a failure: the machine as it was (the packages, a test account).
  if dpkg-query -W -f='${Status}' ardserver 2>/dev/null | grep -q 'install\|config'; then
    apt-get purge -y -q $PACKAGES >/dev/null 2>&1 || dpkg --purge $PACKAGES >/dev/null 2>&1 || true
  fi
  if [ -n "$TEST_ACCOUNT" ] && getent passwd ardserve >/dev/null; then
    deluser --quiet ardserve >/dev/null 2>&1 || true
    getent group ardserve >/dev/null && delgroup --quiet ardserve >/dev/null 2>&1 || true
  fi
}
trap cleanup EXIT INT TERM

[ "$(id -u)" -eq 0 ] || fail "run as root: it installs packages"
if [ -d /run/systemd/system ]; then SYSTEMD=yes; else SYSTEMD=no; fi

step "tools to build and check packages"
need=""
for p in dpkg-dev debhelper lintian man-db logrotate curl openssl; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need="$need $p"
done
if [ -n "$need" ]; then
  apt-get update -q </dev/null
  # shellcheck disable=SC2086
  apt-get install -y -q --no-install-recommends $need </dev/null
fi
for p in $PACKAGES; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q installed; then
    fail "$p is installed already: purge it first"
  fi
done

step "building the packages on two cores"
if [ -n "${PACKAGE_TEST_PREBUILT:-}" ] && ls "$OUT"/ardserver_*.deb >/dev/null 2>&1; then
  echo "using the packages built before in $OUT"
else
  cores=""
  [ "$(nproc)" -ge 2 ] && cores="taskset -c 0,1"
  started=$(date +%s)
  JOBS=2 $cores packaging/build-packages.sh "$OUT" >"$WORK/build.log" 2>&1 || {
    tail -n 40 "$WORK/build.log"
    fail "dpkg-buildpackage"
  }
  echo "packages built in $(($(date +%s) - started)) s"
fi
ls -l "$OUT"/*.deb

step "lintian"
lintian --fail-on error --suppress-tags package-contains-documentation-outside-usr-share-doc "$OUT"/*.changes ||
  fail "lintian reports errors"

# --- one round: install, use, remove, purge ------------------------------------

install_packages() {
  apt-get install -y -q "$OUT"/ardserver_*.deb "$OUT"/ardburn_*.deb "$OUT"/ardsim_*.deb </dev/null
}

owner_mode() { stat -c '%U:%G %a' "$1"; }

wait_listening() {  # seconds: the status page answers
  n=0
  while ! curl -sf -o /dev/null "http://127.0.0.1:$PORT/status.html"; do
    n=$((n + 1))
    [ "$n" -le "$(($1 * 5))" ] || return 1
    sleep 0.2
  done
}

LAB=/var/lib/ARDserver/lab
LAB_ENV="ARDSIM_DIR=$LAB ARDENTIS_DEV_ROOT=$LAB/dev ARDENTIS_PROC_ROOT=$LAB/proc ARDENTIS_BIND_ADDRESS=127.0.0.1"

# Starts the daemon with the installed configuration: by its unit, or from
# the installed path; ENV holds the lab's variables or nothing.
start_daemon() {
  if [ "$SYSTEMD" = yes ]; then
    mkdir -p /run/systemd/system/ARDserver.service.d
    {
      echo "[Service]"
      for v in $1; do echo "Environment=$v"; done
    } >/run/systemd/system/ARDserver.service.d/test.conf
    systemctl daemon-reload
    systemctl restart ARDserver
  else
    # shellcheck disable=SC2086
    env $1 /usr/sbin/ARDserver --fg --stdout >>"$WORK/daemon.log" 2>&1 &
    DAEMON_PID=$!
  fi
  wait_listening 30 || {
    [ "$SYSTEMD" = yes ] && journalctl -u ARDserver --no-pager | tail -n 30
    tail -n 30 "$WORK/daemon.log" 2>/dev/null || true
    fail "the daemon does not answer on port $PORT"
  }
}

restart_daemon() {
  if [ "$SYSTEMD" = yes ]; then systemctl stop ARDserver; else stop_daemon; fi
  start_daemon "$1"
}

lab() { ARDSIM_DIR="$LAB" ardsim "$@" >/dev/null; }

ardburn_here() { ardburn --port "$PORT" "$@"; }
CERTIFICATE=/etc/ARDserver/tls-certificate.pem
# Over TLS, trusting the certificate the daemon made.
ardburn_tls() { ardburn --tls --port "$TLS_PORT" --ca "$CERTIFICATE" "$@"; }

round() {
  step "installing: $1"
  install_packages >"$WORK/install.log" 2>&1 || {
    tail -n 30 "$WORK/install.log"
    fail "apt-get install"
  }
  check "the service user exists" sh -c "getent passwd ardserve >/dev/null"
  if getent group cdrom >/dev/null; then
    check "the service user is in the group cdrom" sh -c "id -nG ardserve | grep -qw cdrom"
  fi
  check "/etc/ARDserver belongs to root and the service group, sticky" \
    test "$(owner_mode /etc/ARDserver)" = "root:ardserve 1770"
  check "the configuration belongs to the service user" test "$(stat -c %U /etc/ARDserver/config)" = ardserve
  check "config is a conffile" sh -c "dpkg-query -W -f='\${Conffiles}' ardserver | grep -q /etc/ARDserver/config"
  check "the accounts file is private" test "$(owner_mode /etc/ARDserver/accounts)" = "ardserve:ardserve 600"
  check "the spool belongs to the service user" test "$(owner_mode /var/spool/ARDserver)" = "ardserve:ardserve 750"
  check "the projects belong to the service user" \
    test "$(owner_mode /var/lib/ARDserver/projects)" = "ardserve:ardserve 750"
  check "the log directory belongs to the service user" test "$(stat -c %U /var/log/ARDserver)" = ardserve
  for tool in ARDrootGate ARDverify setScheduler mkisofs; do
    check "$tool is set-user-id root for the service group" \
      test "$(owner_mode /usr/lib/ardentis/bin/$tool)" = "root:ardserve 4750"
  done
  check "the internal wodim is a set-user-id copy" \
    sh -c "test \"$(owner_mode /var/lib/ARDserver/bin/cdrecord)\" = 'root:ardserve 4750' &&
           cmp -s /usr/bin/wodim /var/lib/ARDserver/bin/cdrecord"
  if command -v systemd-analyze >/dev/null; then
    check "the unit is valid" systemd-analyze verify /lib/systemd/system/ARDserver.service
  fi

  step "logrotate"
  today=$(date +%Y%m%d)
  for f in log-20000101.txt "log-$today.txt" connects; do
    runuser -u ardserve -- sh -c "echo line >/var/log/ARDserver/$f"
  done
  touch -d '90 days ago' /var/log/ARDserver/log-20000101.txt
  # As if logrotate had seen the files long ago.
  printf 'logrotate state -- version 2\n"%s" 2000-1-1-0:0:0\n"%s" 2000-1-1-0:0:0\n' \
    /var/log/ARDserver/log-20000101.txt "/var/log/ARDserver/log-$today.txt" >"$WORK/logrotate.state"
  chmod 600 "$WORK/logrotate.state"
  check "the logrotate file runs" logrotate -s "$WORK/logrotate.state" /etc/logrotate.d/ARDserver
  check "an old dated log is removed" test ! -e /var/log/ARDserver/log-20000101.txt
  check "today's log and the statistics stay" \
    test -e "/var/log/ARDserver/log-$today.txt" -a -e /var/log/ARDserver/connects
  rm -f "/var/log/ARDserver/log-$today.txt" /var/log/ARDserver/connects

  step "the configuration as installed (no drives on this machine)"
  check "the packaged configuration has the TLS port, with passwords over TLS only" \
    sh -c "grep -qx 'tlsPortNo=12412' /etc/ARDserver/config && grep -qx 'requireTLSForPasswords=on' /etc/ARDserver/config"
  sed -i -e "s/^portNo=.*/portNo=$PORT/" -e "s/^tlsPortNo=.*/tlsPortNo=$TLS_PORT/" /etc/ARDserver/config
  set +e
  /usr/sbin/ARDserver --check-config >"$WORK/check.txt" 2>&1
  status=$?
  set -e
  cat "$WORK/check.txt"
  check "--check-config finds the missing drives and ends with 1" test "$status" = 1
  if [ "$SYSTEMD" = yes ]; then
    check "the unit was started and enabled by the package" systemctl is-enabled -q ARDserver
    systemctl restart ARDserver
  fi
  restart_daemon "ARDENTIS_BIND_ADDRESS=127.0.0.1"
  curl -sf "http://127.0.0.1:$PORT/status.html" >"$WORK/status.html"
  error=$(sed -n 's/.*configuration error: \([A-Za-z ]*\).*/\1/p' "$WORK/check.txt")
  check "the status page shows the configuration error ($error)" grep -qF "$error" "$WORK/status.html"
  if [ "$SYSTEMD" = yes ]; then
    check "systemctl status names the error" \
      sh -c "systemctl show -p StatusText --value ARDserver | grep -q 'configuration error'"
    check "the journal has the daemon's log" sh -c "journalctl -u ARDserver --no-pager | grep -q 'Config::reload'"
  else
    check "the daemon's log goes to standard output" grep -q "Config::reload() started" "$WORK/daemon.log"
  fi
  check "the administrator password was made at the first start" \
    test "$(owner_mode /etc/ARDserver/password)" = "ardserve:ardserve 600"

  step "the TLS port with the certificate of the first start"
  check "the certificate belongs to the service user" test "$(stat -c %U "$CERTIFICATE")" = ardserve
  check "its key is the service user's alone" test "$(owner_mode /etc/ARDserver/tls-key.pem)" = "ardserve:ardserve 600"
  fingerprint=$(openssl x509 -noout -fingerprint -sha256 -in "$CERTIFICATE" | sed 's/^[^=]*=//')
  check "ARDserver --fingerprint shows its fingerprint ($fingerprint)" \
    sh -c "/usr/sbin/ARDserver --fingerprint | grep -qxF 'SHA-256 fingerprint $fingerprint'"
  check "curl fetches the status page over TLS, trusting the certificate" \
    curl -sf --cacert "$CERTIFICATE" -o "$WORK/status-tls.html" "https://127.0.0.1:$TLS_PORT/status.html"
  check "the page over TLS shows the configuration error too" grep -qF "$error" "$WORK/status-tls.html"
  openssl s_client -connect "127.0.0.1:$TLS_PORT" -CAfile "$CERTIFICATE" -verify_return_error -brief \
    </dev/null >"$WORK/s_client.txt" 2>&1 || true
  check "openssl s_client verifies it and speaks TLS 1.3" \
    sh -c "grep -q 'Protocol version: TLSv1.3' $WORK/s_client.txt && grep -q 'Verification: OK' $WORK/s_client.txt"

  step "a lab made with the installed ardsim, and a burn with the installed ardburn"
  mkdir -p "$LAB"
  lab init
  lab autoload on
  lab speed fast
  lab insert 0 CD-R
  lab insert 1 CD-R
  # The simulated tools need no root rights and are not set-user-id, so the
  # daemon that drives them stays root, as under make run and in the tests
  # (the reload checks the log directory for the user it runs as).
  printf 'user=root\ngroup=root\n' >/etc/ARDserver/config-root
  chown -R root:root /var/log/ARDserver
  sed -i -e 's/^simulation=.*/simulation=on/' \
    -e 's|^dvd+rw-mediainfoPath=.*|dvd+rw-mediainfoPath=/usr/lib/ardentis/bin/dvd+rw-mediainfo-dummy|' \
    /etc/ARDserver/config
  # shellcheck disable=SC2086
  check "--check-config is content with the lab" env $LAB_ENV /usr/sbin/ARDserver --check-config
  restart_daemon "$LAB_ENV"
  mkdir -p "$WORK/disc/photos"
  echo "ardentis package test marker" >"$WORK/disc/readme.txt"
  head -c 300000 /dev/urandom >"$WORK/disc/photos/noise.bin"
  check "ardburn burns a folder" ardburn_here burn "$WORK/disc"
  check "ardburn --tls --ca lists the lab's drives over HTTPS" \
    sh -c "ardburn --tls --port $TLS_PORT --ca $CERTIFICATE drives | grep -q 'Optiarc DVD RW'"
  check "the disc holds the folder" \
    sh -c "grep -rlaq 'ardentis package test marker' $LAB/dev $LAB/drives/*/ejected 2>/dev/null"
  printf 'joe secret\n' | ARDserverConfig=/etc/ARDserver/config /usr/sbin/ARDuseradd joe >/dev/null
  printf 'joe secret\n' >"$WORK/joe.pw"
  set +e
  ardburn_here --user joe --password-file "$WORK/joe.pw" sessions >"$WORK/plain-login.txt" 2>&1
  status=$?
  set -e
  check "a login on the plain port is refused, naming the TLS port" \
    sh -c "test $status = 1 && grep -q 'use TLS on port $TLS_PORT' $WORK/plain-login.txt"
  check "an account keeps a session, logged in over TLS" \
    ardburn_tls --user joe --password-file "$WORK/joe.pw" upload "$WORK/disc" --session kept
  check "the session is in the spool" test -d /var/spool/ARDserver/joe-kept
  if [ "$SYSTEMD" = yes ]; then
    systemctl reload ARDserver
    sleep 1
    check "the daemon survives a reload" systemctl is-active -q ARDserver
  else
    kill -HUP "$DAEMON_PID"
    sleep 1
    check "the daemon survives SIGHUP" kill -0 "$DAEMON_PID"
  fi

  step "an upgrade over the running daemon keeps the spool and the configuration"
  apt-get install -y -q --reinstall "$OUT"/ardserver_*.deb >"$WORK/upgrade.log" 2>&1 || {
    tail -n 20 "$WORK/upgrade.log"
    fail "reinstalling ardserver"
  }
  [ "$SYSTEMD" = yes ] || restart_daemon "$LAB_ENV"
  wait_listening 30 || fail "the daemon does not answer after the upgrade"
  check "the kept session is still there" \
    sh -c "ardburn --tls --port $TLS_PORT --ca $CERTIFICATE --user joe --password-file $WORK/joe.pw sessions |
           grep -qx kept"
  check "the changed configuration is kept" grep -q '^simulation=on' /etc/ARDserver/config

  step "the man pages"
  pages=""
  for p in man1/ardburn.1 man1/ardsim.1 man5/ARDserver.conf.5 man8/ARDserver.8 man8/ARDpasswd.8 man8/ARDuseradd.8; do
    pages="$pages /usr/share/man/$p.gz"
  done
  # shellcheck disable=SC2086
  check "they render with man -l, without warnings" sh doc/check-manpages.sh $pages
  check "ARDserver.conf(5) names every item" sh -c "man -l /usr/share/man/man5/ARDserver.conf.5.gz | grep -q maxMBytesInSpoolDir"

  step "removing"
  uid=$(id -u ardserve)
  [ "$SYSTEMD" = yes ] || stop_daemon
  apt-get remove -y -q $PACKAGES >"$WORK/remove.log" 2>&1 || fail "apt-get remove"
  if [ "$SYSTEMD" = yes ]; then
    check "the unit is stopped" sh -c "! systemctl is-active -q ARDserver"
  fi
  check "no set-user-id copy is left" test ! -e /var/lib/ARDserver/bin/cdrecord
  check "no statoverride is left" sh -c "! dpkg-statoverride --list | grep -q /usr/lib/ardentis"
  check "the configuration stays until the purge" test -e /etc/ARDserver/config

  step "purging"
  apt-get purge -y -q $PACKAGES >"$WORK/purge.log" 2>&1 || fail "apt-get purge"
  for path in /etc/ARDserver /var/spool/ARDserver /var/log/ARDserver /var/lib/ARDserver /usr/lib/ardentis \
    /usr/share/ardentis /lib/systemd/system/ARDserver.service /etc/logrotate.d/ARDserver /run/ARDserver.pid \
    /run/ARDserver /usr/sbin/ARDserver /usr/bin/ardburn /usr/bin/ardsim; do
    check "$path is gone" test ! -e "$path"
  done
  check "no package is left" sh -c "! dpkg -l $PACKAGES 2>/dev/null | grep -q '^[a-z][a-z] '"
  left=$(find /etc /var /run /usr /tmp -xdev -uid "$uid" 2>/dev/null | head -n 5)
  check "no file of the service user is left${left:+ (left: $left)}" test -z "$left"
}

# --- the rounds -----------------------------------------------------------------

round "a fresh machine"
check "the service user made by the package is gone" sh -c "! getent passwd ardserve >/dev/null"
check "its group is gone" sh -c "! getent group ardserve >/dev/null"

adduser --system --group --no-create-home --quiet ardserve
TEST_ACCOUNT=yes
round "over an existing service account named ardserve"
check "the account that was there before stays" getent passwd ardserve >/dev/null
deluser --system --quiet ardserve 2>/dev/null
getent group ardserve >/dev/null && delgroup --system --quiet ardserve
TEST_ACCOUNT=""

step "over a person's account named ardserve"
adduser --disabled-password --gecos "" --uid 1501 --quiet ardserve
TEST_ACCOUNT=yes
set +e
install_packages >"$WORK/person.log" 2>&1
status=$?
set -e
check "the installation refuses to run the server as that person" test "$status" -ne 0
check "and says why" grep -q "belongs to a person" "$WORK/person.log"
apt-get purge -y -q $PACKAGES >/dev/null 2>&1 || dpkg --purge $PACKAGES >/dev/null 2>&1 || true
check "the person's account stays" sh -c "getent passwd ardserve >/dev/null"
deluser --quiet --remove-home ardserve >/dev/null 2>&1 || true
getent group ardserve >/dev/null && delgroup --quiet ardserve
TEST_ACCOUNT=""

echo
echo "package test passed"
