#!/usr/bin/env bash
# Builds the Debian package, installs it on this machine, checks what it put where, verifies
# its units, upgrades over a changed settings file, removes and purges it, and checks that
# nothing stays. Needs root; exit 77 (skipped) where it cannot run, or where the package or its
# state is already on the machine, which the test must not touch.
#
#   deploy/package-test.sh <work-folder>
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
work=$1
skip() {
  echo "package test skipped: $*"
  exit 77
}

[[ $(id -u) -eq 0 ]] || skip "installing a package needs root"
command -v dpkg-buildpackage >/dev/null || skip "dpkg-buildpackage missing (scripts/install-deps --deb)"
if dpkg-query -W -f='${Status}' ipv6-mapper 2>/dev/null | grep -qv 'not-installed'; then
  skip "ipv6-mapper is installed on this machine"
fi
for state in /var/lib/ipv6-mapper /var/lib/private/ipv6-mapper /etc/ipv6-mapper.env; do
  [[ ! -e $state && ! -L $state ]] || skip "$state exists on this machine"
done

# One package test per machine at a time, whichever tree it runs from.
exec 9>/run/lock/ipv6-mapper-package-test
flock 9

rm -rf "$work" && mkdir -p "$work"
DEB_WORK=$work/build JOBS=${JOBS:-2} "$root/scripts/build-deb" "$work" >"$work/build.log" 2>&1 ||
  {
    tail -n 40 "$work/build.log"
    exit 1
  }
deb=$(echo "$work"/ipv6-mapper_*.deb)

installed=false
cleanup() {
  if $installed; then dpkg --purge ipv6-mapper >/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
expect() {
  local what=$1
  shift
  if "$@"; then
    echo "ok   $what"
  else
    echo "FAIL $what"
    failures=$((failures + 1))
  fi
}

unit=/lib/systemd/system/ipv6-mapper.service
socket=/lib/systemd/system/ipv6-mapper.socket
wants=/etc/systemd/system
installed=true
dpkg -i "$deb" >"$work/install.log" 2>&1 || {
  cat "$work/install.log"
  exit 1
}
expect "binary in /usr/bin" test -x /usr/bin/ipv6-mapper
expect "units in /lib/systemd/system" test -f "$unit" -a -f "$socket"
expect "ExecStart names the installed binary" grep -qx 'ExecStart=/usr/bin/ipv6-mapper' "$unit"
expect "settings file readable by root only" test "$(stat -c %a /etc/ipv6-mapper.env)" = 600
expect "settings file is a conffile" \
  sh -c "dpkg-query -W -f='\${Conffiles}' ipv6-mapper | grep -q '^ /etc/ipv6-mapper.env '"
expect "service and socket enabled" \
  test -L "$wants/multi-user.target.wants/ipv6-mapper.service" -a -L "$wants/sockets.target.wants/ipv6-mapper.socket"
expect "units pass systemd-analyze verify" sh "$root/deploy/verify-unit.sh" "$unit" "$socket"
# The binary's libraries resolve: it starts, and a registrations folder that does not exist
# ends it before it listens.
expect "installed binary runs" sh -c \
  'env -i REGISTRY_DB=/nonexistent/registry.db /usr/bin/ipv6-mapper >/dev/null 2>&1; test $? -eq 1'

echo 'DHCP_SERVER=dhcp1' >>/etc/ipv6-mapper.env
dpkg -i "$deb" >"$work/upgrade.log" 2>&1 || {
  cat "$work/upgrade.log"
  exit 1
}
expect "an upgrade keeps the changed settings file" grep -qx 'DHCP_SERVER=dhcp1' /etc/ipv6-mapper.env

# The state folder as systemd makes it for a DynamicUser= service.
mkdir -p /var/lib/private/ipv6-mapper
touch /var/lib/private/ipv6-mapper/registry.db
ln -s private/ipv6-mapper /var/lib/ipv6-mapper
dpkg --remove ipv6-mapper >/dev/null
expect "removing takes the binary and units" test ! -e /usr/bin/ipv6-mapper -a ! -e "$unit" -a ! -e "$socket"
expect "removing keeps settings and registrations" \
  test -f /etc/ipv6-mapper.env -a -f /var/lib/ipv6-mapper/registry.db
dpkg --purge ipv6-mapper >/dev/null
installed=false
expect "purging takes settings, registrations and the enabling links" \
  test ! -e /etc/ipv6-mapper.env -a ! -L /var/lib/ipv6-mapper -a ! -e /var/lib/private/ipv6-mapper \
  -a ! -L "$wants/multi-user.target.wants/ipv6-mapper.service" \
  -a ! -L "$wants/sockets.target.wants/ipv6-mapper.socket"

((failures == 0))
