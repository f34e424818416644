#!/usr/bin/env bash
# The demo: amcast on two simulated dongles, streaming to a local Icecast.
# Installs what it needs, builds, speaks a few phrases to WAV files, starts
# icecast2 on 127.0.0.1 and runs the real receiver with the simulated dongle
# preloaded in place of librtlsdr. Ctrl-C (or SIGTERM) stops the receiver and
# Icecast, then prints the URLs again; they are also kept in .demo/urls.txt.
# AMCAST_DEMO_PORT picks Icecast's port (default: 8000, or the next free one
# when another server, such as the system's own icecast2, already has it).
# AMCAST_DEMO_BUILD names a build folder whose amcast and simulated dongle are
# used as they are (default: build/, built here); AMCAST_DEMO_DIR the folder
# for the demo's files (default: .demo/). AMCAST_DEMO_SOAPY=1 adds a third
# receiver, a simulated SoapySDR device (an Airspy-like 6 Msps receiver,
# SoapySDR's module of the project's own) with two channels of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/install-deps.sh
if [ -n "${AMCAST_DEMO_BUILD:-}" ]; then
  build=$AMCAST_DEMO_BUILD
else
  build=$root/build
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build --target amcast amcast_sim amcast_soapy_sim -j "$(nproc)"
fi

source scripts/icecast-local.sh
port=${AMCAST_DEMO_PORT:-$(free_local_port 8000)}
demo=${AMCAST_DEMO_DIR:-$root/.demo}
rm -rf "$demo"
mkdir -p "$demo"
# Passwords are made for this run only.
source_password=$(random_password)
admin_password=$(random_password)

# Voices, AM-modulated by the simulated dongle.
espeak-ng -s 150 -w "$demo/tower.wav" "Speedbird four two one, runway two seven left, cleared to land, wind two five zero at eight."
espeak-ng -s 150 -v en-us -w "$demo/approach.wav" "November one two three alpha bravo, descend and maintain three thousand, contact tower one one nine decimal one."
espeak-ng -s 140 -w "$demo/atis.wav" "Information kilo. Runway two seven left in use. Temperature one four, dew point nine, Q N H one zero one three."
espeak-ng -s 150 -v en-us -w "$demo/company.wav" "Ops, this is flight two zero one, on blocks at gate twelve, we need fuel and a cleaner."
soapy=${AMCAST_DEMO_SOAPY:-0}
if [ "$soapy" = 1 ]; then
  espeak-ng -s 150 -w "$demo/centre.wav" "Shamrock five two, climb flight level three four zero, direct to the north of Lyon."
  espeak-ng -s 150 -v en-us -w "$demo/ground.wav" "Delta four zero, taxi to holding point alpha one via bravo, hold short of runway two seven."
fi

cat >"$demo/scenario.txt" <<SCN
dongles 2
dongle 0
noise 0.6
signal 119100000 24 wav $demo/tower.wav 0.8 key 6 4 1
signal 120800000 18 wav $demo/approach.wav 0.8 key 8 5 4
signal 120600000 14 wav $demo/atis.wav 0.7 key 9 1 0
dongle 1
noise 0.6
signal 130800000 20 wav $demo/company.wav 0.8 key 6 6 2
signal 131450000 16 tone 600 0.6 key 3 9 5
SCN
if [ "$soapy" = 1 ]; then
  cat >>"$demo/scenario.txt" <<SCN
soapy_devices 1
soapy_device 0
serial DEMOAIRSPY
rates 3000000 6000000
noise 1.2
signal 127825000 20 wav $demo/centre.wav 0.8 key 7 4 2
signal 123208330 18 wav $demo/ground.wav 0.8 key 8 5 6
SCN
fi

cat >"$demo/config.txt" <<CFG
$((2 + soapy))
0 4 300 120000000 0
127.0.0.1 $port tower 119100000 source $source_password
127.0.0.1 $port approach 120800000 source $source_password
127.0.0.1 $port atis 120600000 source $source_password
127.0.0.1 $port quiet 119500000 source $source_password
1 2 300 131000000 0
127.0.0.1 $port company 130800000 source $source_password
127.0.0.1 $port test-tone 131450000 source $source_password
CFG
mounts="tower approach atis quiet (noise only) company test-tone"
if [ "$soapy" = 1 ]; then
  cat >>"$demo/config.txt" <<CFG
0 2 200 125500000 0
127.0.0.1 $port centre 127825000 source $source_password
127.0.0.1 $port ground 123208330 source $source_password
CFG
  cat >"$demo/amcast.ini" <<INI
[device 2]
soapy = driver=amcastsim,serial=DEMOAIRSPY
rate = 6000000
INI
  mounts="$mounts centre ground (a SoapySDR device)"
fi

cat >"$demo/urls.txt" <<TXT
Icecast listens on http://127.0.0.1:$port/ (admin: admin / $admin_password).
Listen with a browser or a player, for example:
  mpg123 http://127.0.0.1:$port/tower
Mounts: $mounts
TXT

# Stops the receiver, then Icecast, each by its PID, whatever ended the demo.
# Errors of a process that is already gone do not end the cleanup half-way.
amcast_pid=""
cleanup() {
  set +e
  trap - EXIT INT TERM
  if [ -n "$amcast_pid" ]; then
    kill "$amcast_pid" 2>/dev/null
    wait "$amcast_pid" 2>/dev/null
  fi
  icecast_local_stop
  printf '\033[0m\n'
  cat "$demo/urls.txt" 2>/dev/null
  echo "Demo stopped; the receiver and Icecast have ended."
}
trap cleanup EXIT
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM

icecast_local_start "$demo" "$port" "$source_password" "$admin_password"

cat "$demo/urls.txt"
echo "Starting the receiver in 3 s; Ctrl-C stops everything. The URLs are kept in $demo/urls.txt."
sleep 3

cd "$demo"
# The simulated SoapySDR device's module, and no other of the machine's.
mkdir -p "$demo/soapy-root"
LD_PRELOAD="$build/sim/libamcast_sim.so" \
AMCAST_SIM_SCENARIO="$demo/scenario.txt" AMCAST_SIM_CALLS="$demo/calls.txt" \
SOAPY_SDR_PLUGIN_PATH="$build/sim/soapy" SOAPY_SDR_ROOT="$demo/soapy-root" \
  "$build/amcast" &
amcast_pid=$!
wait "$amcast_pid" || true
