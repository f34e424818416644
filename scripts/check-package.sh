#!/usr/bin/env bash
# Checks an ARM package against this machine's own (the test command runs it
# after scripts/package.sh has made both):
#   bash scripts/check-package.sh build-deb-arm64/amcast_0.1.0_arm64.deb build-deb/amcast_0.1.0_amd64.deb
# - its files (paths and modes) are the reference package's;
# - its dependencies name the same packages, of its own architecture;
# - apt installs it on this machine by multiarch, bringing the ARM libraries
#   it needs, and the installed /usr/bin/amcast --version, run under qemu-user
#   (named here; no binfmt handler is needed or registered), prints the version.
# Afterwards the machine is left as it was, also when a step fails: the
# package is purged with every package apt brought for it, and the amcast user
# and the folders its postinst made (/etc/amcast, /var/lib/amcast,
# /run/amcast) are removed again. A machine that
# has amcast installed already is not touched: the install step is skipped.
# Checks of several test runs on one machine take turns (a lock file).
# Uses sudo when not run as root.
set -euo pipefail
deb=$(realpath "$1")
reference=$(realpath "$2")
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
fail() {
  echo "check-package.sh: $(basename "$deb"): $*" >&2
  exit 1
}

arch=$(dpkg-deb -f "$deb" Architecture)
version=$(dpkg-deb -f "$deb" Version)
case $arch in
  arm64) emulator=qemu-aarch64 ;;
  armhf) emulator=qemu-arm ;;
  *) fail "architecture $arch: arm64 or armhf" ;;
esac

# The files: the same paths with the same modes.
files() { dpkg-deb -c "$1" | awk '{ print $1, $6 }'; }
if ! diff <(files "$reference") <(files "$deb") >/dev/null; then
  diff <(files "$reference") <(files "$deb") >&2 || true
  fail "its files differ from $(basename "$reference")'s (< the reference, > this one)"
fi
echo "$(basename "$deb"): the same $(files "$deb" | wc -l) files and folders as $(basename "$reference")"

# The dependencies: the same packages (versions may differ by architecture).
depends_names() { dpkg-deb -f "$1" Depends | tr ',' '\n' | sed 's/(.*//; s/ //g' | sort; }
if [ "$(depends_names "$deb")" != "$(depends_names "$reference")" ]; then
  fail "depends on $(dpkg-deb -f "$deb" Depends); $(basename "$reference") on $(dpkg-deb -f "$reference" Depends)"
fi
echo "$(basename "$deb"): Depends: $(dpkg-deb -f "$deb" Depends)"

if dpkg-query -W -f='${Status}\n' amcast 2>/dev/null | grep -q "installed"; then
  echo "$(basename "$deb"): amcast is installed on this machine; not installing the $arch package over it"
  exit 0
fi

exec 9>/tmp/amcast-check-package.lock
flock -w 1200 9 || fail "another package check has held /tmp/amcast-check-package.lock for 20 minutes"

apt_get() { $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -q "$@"; }
installed_packages() { dpkg-query -W -f='${db:Status-Abbrev} ${Package}:${Architecture}\n' | awk '$1 ~ /^.[^nc]/ { print $2 }' | sort; }
before=$(mktemp)
installed_packages >"$before"
had_user=0
getent passwd amcast >/dev/null && had_user=1
had_etc=0
[ -e /etc/amcast ] && had_etc=1
had_state=0
[ -e /var/lib/amcast ] && had_state=1
had_run=0
[ -e /run/amcast ] && had_run=1

restore() {
  local status=$? added
  added=$(installed_packages | comm -13 "$before" - | tr '\n' ' ')
  if [ -n "$added" ]; then
    # shellcheck disable=SC2086
    apt_get purge -y $added >/dev/null || echo "check-package.sh: could not purge $added" >&2
  fi
  if [ $had_user -eq 0 ] && getent passwd amcast >/dev/null; then
    $sudo userdel amcast || echo "check-package.sh: could not remove the user amcast" >&2
    if getent group amcast >/dev/null; then $sudo groupdel amcast || true; fi
  fi
  if [ $had_etc -eq 0 ] && [ -d /etc/amcast ]; then
    $sudo rm -r /etc/amcast
  fi
  if [ $had_state -eq 0 ] && [ -d /var/lib/amcast ]; then
    $sudo rm -r /var/lib/amcast
  fi
  if [ $had_run -eq 0 ] && [ -d /run/amcast ]; then
    $sudo rm -r /run/amcast
  fi
  rm -f "$before" "$before.err"
  exit $status
}
trap restore EXIT

apt_get install -y --no-remove "$deb" >/dev/null 2>"$before.err" ||
  fail "apt could not install it: $(grep -m 1 '^E:' "$before.err" || tail -n 1 "$before.err")"
rm -f "$before.err"
brought=$(installed_packages | comm -13 "$before" - | tr '\n' ' ')
echo "$(basename "$deb"): installed by apt with: $brought"
got=$($emulator /usr/bin/amcast --version) || fail "$emulator /usr/bin/amcast --version failed"
[ "$got" = "amcast $version" ] || fail "$emulator /usr/bin/amcast --version printed \"$got\", not \"amcast $version\""
echo "$(basename "$deb"): $emulator /usr/bin/amcast --version: $got"
