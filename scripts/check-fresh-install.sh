#!/usr/bin/env bash
# A new user's first start, in a fresh Debian system, run as root:
#   ../shared/tools/fresh-debian.sh 'bash scripts/check-fresh-install.sh'
#   ../shared/tools/fresh-debian.sh --suite trixie 'bash scripts/check-fresh-install.sh'
# - scripts/package.sh builds the package, and installs for it none of the
#   test tools (no icecast2, clang, sox, espeak-ng, no other architecture);
# - apt installs it: the amcast user, /etc/amcast (root:amcast, 750) and the
#   amcast user's /var/lib/amcast and /run/amcast;
# - both examples are copied to /etc/amcast as the README says, unchanged
#   (only config.txt's port, when 8000 is taken on this machine);
# - amcast runs as the amcast user from /etc/amcast, on two simulated dongles
#   that both carry the factory serial 00000001, against a local icecast2
#   with the examples' source password;
# - the mount /tower carries MP3, and the example's status file, FFT wisdom
#   and recording are written where it names them.
# Every wait is bounded; the receiver and Icecast are stopped by their PIDs.
# It installs a package and changes /etc: meant for a fresh system only, it
# refuses to run where amcast is installed already.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
fail() {
  echo "check-fresh-install.sh: $*" >&2
  exit 1
}
[ "$(id -u)" -eq 0 ] || fail "run it as root, in a fresh system (fresh-debian.sh)"
if dpkg-query -W -f='${Status}\n' amcast 2>/dev/null | grep -q "install ok installed"; then
  fail "amcast is installed on this machine already; run it in a fresh system"
fi
export DEBIAN_FRONTEND=noninteractive
apt_get() { apt-get -o DPkg::Lock::Timeout=600 -q "$@"; }
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

echo "== the package (scripts/package.sh)"
packages_before=$(dpkg-query -W -f='${Package}\n' | wc -l)
used_before=$(df -k --output=used / | tail -n 1)
deb=$(bash scripts/package.sh) || fail "scripts/package.sh failed"
packages_after=$(dpkg-query -W -f='${Package}\n' | wc -l)
used_after=$(df -k --output=used / | tail -n 1)
echo "package.sh installed $((packages_after - packages_before)) packages; the disk's use grew by $(((used_after - used_before) / 1024)) MB (build folder included)"
for p in icecast2 clang sox espeak-ng tmux libgtest-dev; do
  installed "$p" && fail "package.sh installed $p, a test tool"
done
[ -z "$(dpkg --print-foreign-architectures)" ] || fail "package.sh added an architecture: $(dpkg --print-foreign-architectures)"

echo "== installing $deb"
apt_get install -y "$deb" >/dev/null || fail "apt could not install $deb"
owner() { stat -c '%U:%G %a' "$1"; }
[ "$(owner /etc/amcast)" = "root:amcast 750" ] || fail "/etc/amcast is $(owner /etc/amcast), not root:amcast 750"
for d in /var/lib/amcast /run/amcast; do
  [ -d "$d" ] || fail "the package did not make $d"
  [ "$(owner "$d")" = "amcast:amcast 755" ] || fail "$d is $(owner "$d"), not amcast:amcast 755"
done

echo "== the examples, copied as the README says"
docs=/usr/share/doc/amcast
install -o root -g amcast -m 640 "$docs/config.txt.example" /etc/amcast/config.txt
install -o root -g amcast -m 640 "$docs/amcast.ini.example" /etc/amcast/amcast.ini

# The server, the simulated dongle and the tools to watch them are not the
# package's: the test's own. icecast2 must not start as a service here.
policy=0
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
  chmod 755 /usr/sbin/policy-rc.d
  policy=1
fi
apt_get install -y --no-install-recommends icecast2 >/dev/null || fail "apt could not install icecast2"

work=$(mktemp -d /tmp/amcast-fresh.XXXXXX)
chmod 755 "$work"
# The simulated dongle, where the amcast user can load it.
cmake --build "$(dirname "$deb")" --target amcast_sim >/dev/null
cp "$(dirname "$deb")/sim/libamcast_sim.so" "$work/"
chmod 644 "$work/libamcast_sim.so"
# Two identical dongles: the factory serial on both, a carrier on each of the
# example's first mounts.
cat >"$work/scenario.txt" <<SCN
dongles 2
dongle 0
serial 00000001
noise 0.6
signal 118800000 24 tone 600 0.8
signal 121200000 20 tone 800 0.8
dongle 1
serial 00000001
noise 0.6
signal 130798800 20 tone 700 0.8
SCN
chmod 644 "$work/scenario.txt"

source scripts/icecast-local.sh
amcast_pid=""
cleanup() {
  local status=$?
  set +e
  if [ -n "$amcast_pid" ]; then
    kill "$amcast_pid" 2>/dev/null
    wait "$amcast_pid" 2>/dev/null
  fi
  icecast_local_stop
  [ $policy -eq 0 ] || rm -f /usr/sbin/policy-rc.d
  if [ $status -ne 0 ] && [ -f "$work/amcast.log" ]; then
    echo "--- amcast's output:" >&2
    cat "$work/amcast.log" >&2
  fi
  rm -rf "$work"
  exit $status
}
trap cleanup EXIT

port=$(free_local_port 8000)
if [ "$port" != 8000 ]; then
  echo "port 8000 is taken on this machine: config.txt's channels go to $port"
  sed -i "s/ 8000 / $port /" /etc/amcast/config.txt
fi
mkdir -p "$work/icecast"
chmod 755 "$work/icecast"
icecast_local_start "$work/icecast" "$port" hackme "$(random_password)" 64 || fail "icecast2 did not start"

echo "== amcast as the amcast user, from /etc/amcast"
# setpriv runs the receiver in this process (its PID is amcast's), with the
# amcast user's groups, as sudo -u amcast does.
setpriv --reuid=amcast --regid=amcast --init-groups \
  env LD_PRELOAD="$work/libamcast_sim.so" AMCAST_SIM_SCENARIO="$work/scenario.txt" \
  sh -c 'cd /etc/amcast && exec amcast --quiet' >"$work/amcast.log" 2>&1 &
amcast_pid=$!

# The mount's first bytes: the HTTP answer, then MP3 frames.
fetch_mount() {
  timeout 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port
    printf 'GET /$1 HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3
    head -c 16384 <&3" >"$work/mount.bin" 2>/dev/null || true
}
streaming=0
for _ in $(seq 60); do
  kill -0 "$amcast_pid" 2>/dev/null || fail "amcast ended (status $(wait "$amcast_pid"; echo $?))"
  fetch_mount tower
  if head -n 1 "$work/mount.bin" | grep -q ' 200' && [ "$(stat -c %s "$work/mount.bin")" -ge 16384 ]; then
    streaming=1
    break
  fi
  sleep 1
done
[ $streaming -eq 1 ] || fail "no stream on http://127.0.0.1:$port/tower within 60 s"
grep -aqi '^content-type: audio/mpeg' "$work/mount.bin" || fail "/tower is not served as audio/mpeg"
# MPEG-2 layer III frame headers (the example's 22050 Hz): 0xFF 0xF3, or 0xFF 0xF2 with a CRC.
frames=$(od -An -v -tx1 "$work/mount.bin" | tr -s ' \n' ' ' | grep -o 'ff f[23] [0-9a-f][0-9a-f]' | wc -l)
[ "$frames" -ge 8 ] || fail "/tower's bytes hold $frames MP3 frame headers"
echo "http://127.0.0.1:$port/tower streams MP3 ($frames frame headers in its first 16 kB)"

# What amcast.ini names: the status file at once, the wisdom after planning,
# the recording of the hour.
for _ in $(seq 20); do
  [ -s /run/amcast/status.json ] && [ -s /var/lib/amcast/fftw.wisdom ] &&
    ls /var/lib/amcast/recordings/tower/*/*.mp3 >/dev/null 2>&1 && break
  sleep 0.5
done
[ -s /run/amcast/status.json ] || fail "/run/amcast/status.json was not written"
grep -q '"tower"' /run/amcast/status.json || fail "/run/amcast/status.json does not name /tower"
[ -s /var/lib/amcast/fftw.wisdom ] || fail "/var/lib/amcast/fftw.wisdom was not written"
ls /var/lib/amcast/recordings/tower/*/*.mp3 >/dev/null 2>&1 || fail "no recording under /var/lib/amcast/recordings/tower"
[ "$(stat -c %U /var/lib/amcast/fftw.wisdom)" = amcast ] || fail "the wisdom file is not the amcast user's"
kill -0 "$amcast_pid" 2>/dev/null || fail "amcast ended"
echo "status file, FFT wisdom and recording written; amcast streams from the examples as copied"
