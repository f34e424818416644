#!/usr/bin/env bash
# Whole-process cost of the real receiver, measured beside its floor.
#
# Runs the real amcast (Release build) on N simulated dongles with 8 streaming
# channels each (or another plan's channels, -b below, or N simulated
# SoapySDR devices with a soapy plan's), at real-time pace,
# against a local icecast2 that takes every source, and measures over a
# stretch of wall time:
#   - CPU time of each of the receiver's threads, from /proc/PID/task/TID/stat:
#     the loop, that is the demodulation workers (threads named amcast-demod,
#     with their encoding and sending) and the main thread (which after
#     start-up only waits), and the others (one reader thread per dongle,
#     inside which the simulated dongle makes and paces its samples, or one
#     device thread per SoapySDR device, inside whose reads the simulated
#     device paces and copies its samples, and the reconnection thread);
#   - the MP3 bytes every source connection delivered to Icecast, from the
#     kernel's count of acknowledged bytes on each of the receiver's sockets
#     (ss -ti), so that a loop that falls behind shows as mounts below
#     2000 B/s (16 kbit/s);
#   - overruns told ("fell behind" lines on standard error, --quiet);
#   - the time from the start of the process to the first MP3 byte at Icecast
#     (a listener on the first mount) and to the moment every mount is listed,
#     and the resident memory at the end of the window (VmRSS) and at its
#     peak (VmHWM).
# The receiver's own cost is the loop plus the ring writes its reader
# threads make (sample_callback, 16 chunks per dongle-second, timed by the
# DSP kernel benchmark); the rest of the reader threads is the simulated
# dongle, kept out. The floor, measured in the same run by the DSP kernel and
# encoder benchmarks: per dongle-second, 8000 bare 2048-point transforms plus
# 64 LAME blocks of 1000 samples (8 channels x 8 blocks), run just before and
# just after each window; their mean is the floor. For a plan with channels on
# the channel bank the floor is the same bare library work of that plan: the
# 8000 transforms only when some channel is on the FFT channelizer, 160 bare
# 20,480-point forward transforms and 160 x B bare 128-point inverse ones for
# B bank channels (channel_bank_bench), and 8 LAME blocks per channel; the
# bank's own code (its filters, phases and demodulators) is not in it, as the
# conversion and envelopes are not in the 8 channels' floor. For a plan on
# SoapySDR devices the floor is the bank's at the device's rate: 160 bare
# N-point forward transforms (N = 32 rate / 4000: 20,480, 24,000, 48,000,
# 80,000) and 160 x 32 bare 128-point inverse ones, timed by a small
# Google Benchmark program this script compiles into its work folder (FFTW's
# system wisdom imported, then FFTW_MEASURE, out of place, as the receiver
# plans them), and 8 LAME blocks per channel. A SoapySDR device has no reader
# thread with a callback: its device thread reads straight into the device's
# ring (SoapySDRDevice_readStream into the ring's next piece, then the
# positions published and the worker woken), so that thread is almost all the
# simulated device's readStream (its pacing and its copy of the replayed 2 s,
# which the module makes once before the stream starts): it is counted with
# the others, and the receiver's own part of it (a few stores and a wake-up a
# read of 65,536 samples) is taken as nothing, where a dongle's 16 ring
# writes a second are added back. Resident memory then includes the
# simulated device's replay, rate x 2 s x 4 bytes (80 MB at 10 Msps), where
# a dongle's is 10 MiB; both are also given less it. A shared
# machine's speed can change by a third from one minute to the next: with -f
# the benchmarks also run over and over during the window, and the median of
# those runs is the floor. They are another busy process beside the receiver,
# though, and on this VM they made a 16-dongle receiver that held without
# them fall behind (0.44 s lost at once on several dongles): judge whether a
# count is sustained from runs without -f.
#
# A count is sustained when every mount delivered at least 99 % of 2000 B/s
# over the window and no overrun was told. With -m, after the given counts the
# script goes on from the largest one in steps of 4 dongles until a count is
# not sustained, and reports the largest that was.
#
# With AMCAST_MEASURE_INI=1 every count of dongles is measured twice: without
# amcast.ini, then with every section of it switched on (dongles by serial,
# stream information and format for every mount, both status files, and
# recording of every mount); the status and recording threads (named
# amcast-status and amcast-record) are counted on their own.
#
# With AMCAST_MEASURE_WEB=1 every count is measured twice more: with
# amcast.ini's [web] listen and no page open (the workers' cost must be the
# same as without), and with one page open (a client reading the live event
# stream for the whole window, which makes every dongle's worker average its
# transforms); the web server's connection threads (amcast-web) are counted
# with the status and recording threads.
#
# With AMCAST_MEASURE_TLS=1 every count is measured over TLS as well: every
# mount with tls = yes (and the run's certificate as ca_file) against a TLS
# listen socket of the same icecast2; the bytes per mount are then those of
# the TLS records.
#
# With -p, the process is sampled during each window (perf record -e
# cpu-clock, the CPU figures then include perf's small cost) and the loop's
# time is shown by share of the workers' samples: FFTW (the bank's
# transforms too), LAME, frame conversion, the channel bank's own code (its
# filters, phases and demodulators), envelope, squelch and level control,
# libshout, the kernel, the rest.
#
# With -b PLANS (a comma-separated list; fft8 unless given) every count of
# dongles is measured with each channel plan in turn, side by side in the
# run, every dongle with the plan's channels:
#   fft8        8 channels on the FFT channelizer, 25 kHz apart, each a keyed
#               AM tone of level 20 (the only ones keyed on within the 2 s
#               the simulated dongle replays are the first two), and no
#               amcast.ini: the receiver as it was before the bank;
#   fft8+bank8  those 8 (level 5) and 8 on the bank ([device N] channels =
#               16): 4 AM of width 6000 on the 8.33 kHz raster, 50 kHz
#               apart, and 4 NFM (10 kHz wide, +-2.5 kHz deviation), 25 kHz
#               apart;
#   bank32      32 channels on the bank ([device N] channels = 32), none on
#               the FFT channelizer (the dongle skips its transform): 16 AM
#               of width 6000 on the 8.33 kHz raster and 16 NFM, level 3.
#               The AM ones 50 kHz apart from centre - 991,667 Hz, the NFM
#               ones 50 kHz apart from centre + 200,000 Hz;
#   soapy2m56x32, soapy3m32, soapy6m32, soapy10m32
#               each count a number of simulated SoapySDR devices in place
#               of the dongles (the amcastsim module of sim/soapy_sim.cpp,
#               loaded alone: SOAPY_SDR_PLUGIN_PATH its folder,
#               SOAPY_SDR_ROOT an empty one), at 2.56, 3, 6 or 10 Msps, CS16,
#               [device N] soapy = driver=amcastsim,serial=..., rate and
#               channels = 32: bank32's channels spread over the wider band,
#               16 AM of width 6000 on the 8.33 kHz raster and 16 NFM, level
#               3, S apart (S = rate / 40 down to a multiple of 25 kHz: 50,
#               75, 150, 250 kHz), the AM ones from centre - 20 S + 8333 Hz,
#               the NFM ones from centre + 4 S; each channel's reach (|offset|
#               + width / 2 + 3000 Hz) is within rate / 2 (the last AM one's
#               by 2333 Hz). soapy2m56x32 is bank32's very plan on a SoapySDR
#               device: the like-for-like comparison. At most 16 devices
#               (the module's limit).
# Each channel has a tone of its own. In fft8+bank8, bank32 and the soapy
# plans every carrier is keyed 1.5 s on, 0.5 s off, the channels 62.5 ms
# apart, all within the replayed 2 s, and small enough that a device's
# carriers together stay within a dongle's 8 bits (the CS16 device's full
# scale stands where a dongle's does).
#
# With -w N, amcast.ini's [loop] workers = N is set (else the receiver's
# default: one worker per dongle up to the processors it may use); with
# -c LIST the receiver and the floor's benchmarks run on those processors
# only (taskset -c LIST, e.g. 0-3).
#
# Usage: bash bench/whole_process.sh [-t SECONDS] [-m] [-p] [-f] [-w N] [-c LIST] [-b PLANS]
#                                    [COUNT ...]
#   defaults: -t 60, -b fft8, counts 1 4 16 (COUNT dongles, or SoapySDR
#   devices for a soapy plan)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=60
find_max=0
profile=0
concurrent_floor=0
workers=""
cpus=""
plans="fft8"
while getopts "t:mpfw:c:b:" opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    m) find_max=1 ;;
    p) profile=1 ;;
    f) concurrent_floor=1 ;;
    w) workers=$OPTARG ;;
    c) cpus=$OPTARG ;;
    b) plans=$OPTARG ;;
    *) echo "usage: $0 [-t SECONDS] [-m] [-p] [-f] [-w N] [-c LIST] [-b PLANS] [COUNT ...]" >&2; exit 2 ;;
  esac
done
IFS=, read -r -a plan_list <<<"$plans"
for plan in "${plan_list[@]}"; do
  case $plan in
    fft8 | fft8+bank8 | bank32 | soapy2m56x32 | soapy3m32 | soapy6m32 | soapy10m32) ;;
    *)
      echo "$0: -b: \"$plan\" is none of fft8, fft8+bank8, bank32, soapy2m56x32, soapy3m32," \
        "soapy6m32, soapy10m32" >&2
      exit 2
      ;;
  esac
done
# The bank's bare transforms are measured for the floor when a plan has a bank.
bank_floor=0
for plan in "${plan_list[@]}"; do [ "$plan" = fft8 ] || bank_floor=1; done
# A SoapySDR device's rate in a plan, Hz; 0 for a plan on dongles.
plan_rate() {
  case $1 in
    soapy2m56x32) echo 2560000 ;;
    soapy3m32) echo 3000000 ;;
    soapy6m32) echo 6000000 ;;
    soapy10m32) echo 10000000 ;;
    *) echo 0 ;;
  esac
}
# The bank's forward transform size at a rate (channel_bank_sizes: 32 k, k =
# rate / 4000 rounded).
bank_size_at() { echo $((32 * (($1 + 2000) / 4000))); }
# The command prefix that keeps a program on the chosen processors.
pin=()
[ -n "$cpus" ] && pin=(taskset -c "$cpus")
shift $((OPTIND - 1))
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1 4 16)
soapy_max=16 # the simulated SoapySDR module's devices at most
for plan in "${plan_list[@]}"; do
  [ "$(plan_rate "$plan")" = 0 ] && continue
  for n in "${counts[@]}"; do
    if [ "$n" -gt "$soapy_max" ]; then
      echo "$0: $plan: at most $soapy_max SoapySDR devices, not $n" >&2
      exit 2
    fi
  done
done
max_sources=2048 # 64 dongles of 32 channels

bash scripts/install-deps.sh
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DAMCAST_TESTS=OFF >/dev/null
cmake --build build-release -j "$(nproc)" --target amcast amcast_sim amcast_soapy_sim \
  channelizer_bench encoder_bench channel_bank_bench >/dev/null

work=$(mktemp -d /tmp/amcast-measure-XXXXXX)
chmod 755 "$work" # icecast2, run as root, changes to an unprivileged user that writes its logs here
source scripts/icecast-local.sh
amcast_pid=""
listener_pid=""
floor_pid=""
page_pid=""
cleanup() {
  [ -n "$listener_pid" ] && kill "$listener_pid" 2>/dev/null
  [ -n "$page_pid" ] && kill "$page_pid" 2>/dev/null
  [ -n "$floor_pid" ] && kill "$floor_pid" 2>/dev/null
  [ -n "$amcast_pid" ] && kill "$amcast_pid" 2>/dev/null && wait "$amcast_pid" 2>/dev/null
  icecast_local_stop
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# The SoapySDR plans' floor: the bank's bare transforms at each plan's size,
# as channel_bank_bench's bm_bank_forward_alone and bm_bank_inverse_alone
# time them at 2.56 Msps, compiled here for the sizes of the plans measured.
soapy_sizes=""
for plan in "${plan_list[@]}"; do
  rate=$(plan_rate "$plan")
  [ "$rate" = 0 ] || soapy_sizes+=" $(bank_size_at "$rate")"
done
if [ -n "$soapy_sizes" ]; then
  mkdir -p "$work/soapy-root" # SOAPY_SDR_ROOT: no system module loads
  {
    cat <<'EOF'
// The channel bank's two bare transforms at a SoapySDR device's size, with
// the bank's planning (FFTW's system wisdom, then FFTW_MEASURE, out of place
// on FFTW's buffers): bm_forward/N the N-point forward one, bm_inverse the
// 128-point inverse one.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <random>

namespace {

fftwf_plan plan_of(int size, int sign, fftwf_complex* in, fftwf_complex* out)
{
    static bool imported = false;
    if (!imported) {
        fftwf_import_system_wisdom();
        imported = true;
    }
    return fftwf_plan_dft_1d(size, in, out, sign, FFTW_MEASURE);
}

void bare(benchmark::State& state, int size, int sign)
{
    fftwf_complex* in = fftwf_alloc_complex(static_cast<size_t>(size));
    fftwf_complex* out = fftwf_alloc_complex(static_cast<size_t>(size));
    const fftwf_plan plan = plan_of(size, sign, in, out);
    std::mt19937 random(2);
    for (int i = 0; i < size; i++) {
        in[i][0] = static_cast<float>(random() % 65536) / 256.0f - 128.0f;
        in[i][1] = static_cast<float>(random() % 65536) / 256.0f - 128.0f;
    }
    for (auto _ : state) {
        fftwf_execute_dft(plan, in, out);
        benchmark::DoNotOptimize(out[5][0]);
    }
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
}

void bm_forward(benchmark::State& state)
{
    bare(state, static_cast<int>(state.range(0)), FFTW_FORWARD);
}

void bm_inverse(benchmark::State& state)
{
    bare(state, 128, FFTW_BACKWARD);
}
BENCHMARK(bm_inverse);

} // namespace
EOF
    printf 'BENCHMARK(bm_forward)'
    for size in $soapy_sizes; do printf -- '->Arg(%d)' "$size"; done
    printf ';\nBENCHMARK_MAIN();\n'
  } >"$work/bank_transforms.cpp"
  # shellcheck disable=SC2046
  c++ -O2 -std=c++17 -o "$work/bank_transforms" "$work/bank_transforms.cpp" \
    $(pkg-config --cflags --libs fftw3f) -lbenchmark -lpthread
fi

port=$(free_local_port 18000)
password=$(random_password)
tls_port=""
web_port=$(free_local_port $((port + 2)))
if [ "${AMCAST_MEASURE_TLS:-0}" = 1 ]; then
  tls_port=$(free_local_port $((port + 1)))
  mkdir -p "$work/tls"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout "$work/tls/key.pem" \
    -out "$work/tls/cert.pem" -subj /CN=localhost \
    -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null
  cat "$work/tls/cert.pem" "$work/tls/key.pem" >"$work/tls/bundle.pem"
  chmod 755 "$work/tls"
  chmod 644 "$work/tls/bundle.pem"
fi
icecast_local_start "$work/icecast" "$port" "$password" "$(random_password)" "$max_sources" \
  ${tls_port:+"$tls_port" "$work/tls/bundle.pem"}
stream_port=$port # the port the mounts of the run under way log in to

ticks=$(getconf CLK_TCK)
now() { date +%s.%N; }

# "TID user+sys-ticks name" for every thread of process $1.
thread_ticks() {
  local stat
  for stat in /proc/"$1"/task/*/stat; do
    # The name field may hold spaces; the fields after its ")" are fixed.
    sed -E 's/^([0-9]+) \((.*)\) /\1 \2 /' "$stat" 2>/dev/null | awk '{print $1, $14 + $15, $2}'
  done
}
# "local-port acked-bytes" of every established connection of process $1 to Icecast.
socket_bytes() {
  ss -tinpH state established "( dport = :$stream_port )" 2>/dev/null | awk -v pid="pid=$1," '
    /users:/ { mine = index($0, pid) > 0; split($3, a, ":"); local_port = a[length(a)]; next }
    mine { if (match($0, /bytes_acked:[0-9]+/)) print local_port, substr($0, RSTART + 12, RLENGTH - 12); mine = 0 }'
}
# plan_channels PLAN CENTRE: the channels of one dongle centred on CENTRE
# in PLAN, in the order of its config.txt channel lines, one a line:
# "FREQUENCY KIND LEVEL", KIND fft (on the FFT channelizer), am (on the bank,
# width 6000) or nfm (on the bank, its own width), LEVEL the carrier's.
plan_channels() {
  local plan=$1 centre=$2 c level=20 rate step
  rate=$(plan_rate "$plan")
  case $plan in
    fft8+bank8) level=5 ;;     # 12 AM carriers at 1.6 x, 4 NFM at 1 x: 116 of 127.5
    bank32 | soapy*) level=3 ;; # 16 AM at 1.6 x, 16 NFM at 1 x: 125 of 127.5
  esac
  if [ "$rate" != 0 ]; then
    # bank32's layout at a step of rate / 40 (down to 25 kHz steps, on the raster).
    step=$((rate / 40 / 25000 * 25000))
    for c in $(seq 0 15); do echo "$((centre + (c - 20) * step + 8333)) am $level"; done
    for c in $(seq 0 15); do echo "$((centre + (c + 4) * step)) nfm $level"; done
    return
  fi
  if [ "$plan" != bank32 ]; then
    for c in 0 1 2 3 4 5 6 7; do echo "$((centre + 100000 + c * 25000)) fft $level"; done
  fi
  if [ "$plan" = fft8+bank8 ]; then
    for c in 0 1 2 3; do echo "$((centre - 300000 + c * 50000 + 8333)) am $level"; done
    for c in 0 1 2 3; do echo "$((centre + 400000 + c * 25000)) nfm $level"; done
  fi
  if [ "$plan" = bank32 ]; then
    for c in $(seq 0 15); do echo "$((centre - 1000000 + c * 50000 + 8333)) am $level"; done
    for c in $(seq 0 15); do echo "$((centre + 200000 + c * 50000)) nfm $level"; done
  fi
}
# A plan's channels per dongle, and how many of them are on the FFT channelizer.
plan_size() {
  case $1 in fft8) echo 8 ;; fft8+bank8) echo 16 ;; bank32 | soapy*) echo 32 ;; esac
}
plan_designed() {
  case $1 in bank32 | soapy*) echo 0 ;; *) echo 8 ;; esac
}
dongle_centre() { echo $((120000000 + $1 * 10000000)); }

# write_ini N VARIANT RUN PLAN: amcast.ini for n devices: each device's
# channel count when the plan has more than 8 (and for a SoapySDR device its
# arguments and rate), each bank channel's width or modulation; with VARIANT
# ini everything else on (dongles by serial, stream
# information and format for every mount, both status files into folder
# RUN, recording of every mount), with tls every mount over TLS. Empty for
# plain fft8.
write_ini() {
  local n=$1 variant=$2 run=$3 plan=$4 size rate d c freq kind level keys
  size=$(plan_size "$plan")
  rate=$(plan_rate "$plan")
  for d in $(seq 0 $((n - 1))); do
    if [ "$variant" = ini ] || [ "$size" -gt 8 ]; then
      printf '[device %d]\n' "$d"
      if [ "$rate" != 0 ]; then
        printf 'soapy = driver=amcastsim,serial=SIMSOAPY%02d\nrate = %d\n' "$d" "$rate"
      elif [ "$variant" = ini ]; then
        printf 'serial = %08d\n' $((d + 1))
      fi
      if [ "$size" -gt 8 ]; then printf 'channels = %d\n' "$size"; fi
    fi
  done
  for d in $(seq 0 $((n - 1))); do
    c=0
    while read -r freq kind level; do
      keys=""
      case $kind in
        am) keys='width = 6000\n' ;;
        nfm) keys='modulation = nfm\n' ;;
      esac
      if [ "$variant" = ini ]; then
        keys+="name = Channel $c of dongle $d\ndescription = measured\n"
        keys+='genre = ATC\nurl = http://127.0.0.1/\npublic = no\nsamplerate = 16000\nbitrate = 16\n'
      fi
      if [ "$variant" = tls ]; then keys+="tls = yes\nca_file = $work/tls/cert.pem\n"; fi
      if [ -n "$keys" ]; then printf '[mount d%dc%d]\n%b' "$d" "$c" "$keys"; fi
      c=$((c + 1))
    done < <(plan_channels "$plan" "$(dongle_centre "$d")")
  done
  if [ "$variant" = ini ]; then
    printf '[status]\njson = %s/status.json\nprometheus = %s/amcast.prom\n' "$run" "$run"
    printf '[record]\ndir = %s/rec\nkeep_days = 2\n' "$run"
  fi
  if [ "$variant" = web ] || [ "$variant" = page ]; then
    printf '[web]\nlisten = 127.0.0.1:%d\n' "$web_port"
  fi
}
mounts_listed() {
  curl -s --max-time 2 "http://127.0.0.1:$port/status-json.xsl" | grep -o '"listenurl"' | wc -l
}
# Median CPU time in ns of one benchmark, from a benchmark program's JSON file.
median_ns() {
  awk -v name="\"$2_median\"" '
    $1 == "\"name\":" && $2 == name"," {found = 1}
    found && $1 == "\"cpu_time\":" {gsub(",", "", $2); print $2; exit}' "$1"
}

# One device's scenario: a keyed tone on each of the plan's channels, and
# noise. In fft8 channel c is first keyed on after c seconds (as the
# receiver was always measured: within the 2 s replayed, channels 0 and 1
# only); in the other plans after (c mod 8) x 62.5 ms. A SoapySDR device's
# offers the plan's rate alone, natively CS16.
scenario_dongle() {
  local d=$1 centre=$2 plan=$3 c=0 freq kind level tone delay modulation rate
  rate=$(plan_rate "$plan")
  if [ "$rate" = 0 ]; then
    echo "dongle $d"
  else
    printf 'soapy_device %d\nnative CS16\nrates %d\n' "$d" "$rate"
  fi
  echo "noise 0.5"
  echo "replay 2"
  while read -r freq kind level; do
    tone=$((300 + 100 * (c % 8) + 25 * (c / 8)))
    delay=$c
    [ "$plan" = fft8 ] || delay=$(printf '0.%04d' $((c % 8 * 625)))
    modulation="tone $tone 0.6"
    [ "$kind" = nfm ] && modulation="tone $tone 1 fm 2500"
    echo "signal $freq $level $modulation key 1.5 0.5 $delay"
    c=$((c + 1))
  done < <(plan_channels "$plan" "$centre")
}

# floor_parts FILE: the floor's parts now, "transform-ns lame-ns ring-write-ns
# bank-forward-ns bank-inverse-ns", into FILE (written last, so that a run
# stopped half-way leaves no FILE); the bank's two are 0 when no plan of the
# run has a bank, and with floor_size set (the plan under way is on SoapySDR
# devices) those of the bank of that size.
floor_size=0
floor_parts() {
  "${pin[@]}" build-release/bench/channelizer_bench --benchmark_filter='bm_transform_alone|bm_sample_callback' \
    --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_format=json >"$1.dsp.json" 2>/dev/null
  "${pin[@]}" build-release/bench/encoder_bench --benchmark_filter='bm_lame_block' \
    --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_format=json >"$1.encoder.json" 2>/dev/null
  local bank="0 0"
  if [ "$floor_size" -gt 0 ]; then
    "${pin[@]}" "$work/bank_transforms" --benchmark_filter="bm_forward/$floor_size\$|bm_inverse" \
      --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
      --benchmark_format=json >"$1.bank.json" 2>/dev/null
    bank="$(median_ns "$1.bank.json" "bm_forward/$floor_size") $(median_ns "$1.bank.json" bm_inverse)"
  elif [ "$bank_floor" = 1 ]; then
    "${pin[@]}" build-release/bench/channel_bank_bench \
      --benchmark_filter='bm_bank_forward_alone|bm_bank_inverse_alone' \
      --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
      --benchmark_format=json >"$1.bank.json" 2>/dev/null
    bank="$(median_ns "$1.bank.json" bm_bank_forward_alone) $(median_ns "$1.bank.json" bm_bank_inverse_alone)"
  fi
  echo "$(median_ns "$1.dsp.json" bm_transform_alone) $(median_ns "$1.encoder.json" bm_lame_block)" \
    "$(median_ns "$1.dsp.json" bm_sample_callback) $bank" >"$1.part"
  mv "$1.part" "$1"
}
# floor_of DESIGNED BANK: the floor per dongle-second, CPU s, of a dongle with
# DESIGNED channels on the FFT channelizer and BANK on the bank, from the
# parts on standard input (one line, as floor_parts writes them).
floor_of() {
  awk -v d="$1" -v b="$2" '{
    printf "%.5f", ((d > 0 ? 8000 * $1 : 0) + (b > 0 ? 160 * ($4 + b * $5) : 0) + 8 * (d + b) * $2) / 1e9 }'
}
# floor_during DIR: floor_parts over and over, into DIR/1, DIR/2, ..., until
# DIR/stop exists (it ends after the run under way).
floor_during() {
  local k=1
  while [ ! -e "$1/stop" ]; do
    floor_parts "$1/$k"
    k=$((k + 1))
  done
}


# measure N VARIANT PLAN: one run (VARIANT plain, ini with amcast.ini, or tls)
# of N dongles with PLAN's channels; appends a result line to $work/results.
measure() {
  local n=$1 variant=$2 plan=$3 run="$work/run$1$2-${3/+/-}" d c centre freq kind level size designed
  local rate writes=16 replay_kib=10000
  size=$(plan_size "$plan")
  designed=$(plan_designed "$plan")
  rate=$(plan_rate "$plan")
  floor_size=0
  if [ "$rate" != 0 ]; then
    floor_size=$(bank_size_at "$rate")
    writes=0                          # the ring is written by readStream itself
    replay_kib=$((rate * 2 * 4 / 1024)) # 2 s of CS16
  fi
  rm -rf "$run"
  mkdir -p "$run"
  local host=127.0.0.1
  stream_port=$port
  if [ "$variant" = tls ]; then
    host=localhost
    stream_port=$tls_port
  fi
  {
    write_ini "$n" "$variant" "$run" "$plan"
    if [ -n "$workers" ]; then printf '[loop]\nworkers = %d\n' "$workers"; fi
  } >"$run/amcast.ini.part"
  if [ -s "$run/amcast.ini.part" ]; then mv "$run/amcast.ini.part" "$run/amcast.ini"; else rm "$run/amcast.ini.part"; fi
  {
    if [ "$rate" = 0 ]; then
      echo "dongles $n"
      echo "usbfs_memory_mb 0" # the kernel's USB buffer limit lifted, as many dongles need
    else
      echo "dongles 0"
      echo "soapy_devices $n"
    fi
    for d in $(seq 0 $((n - 1))); do scenario_dongle "$d" "$(dongle_centre "$d")" "$plan"; done
  } >"$run/scenario.txt"
  {
    echo "$n"
    for d in $(seq 0 $((n - 1))); do
      centre=$(dongle_centre "$d")
      echo "$d $size 300 $centre 0"
      c=0
      while read -r freq kind level; do
        echo "$host $stream_port d${d}c${c} $freq source $password"
        c=$((c + 1))
      done < <(plan_channels "$plan" "$centre")
    done
  } >"$run/config.txt"

  # The floor, measured beside this run: before the process starts, during the
  # window (with -f) and again after it ends.
  floor_parts "$run/floor_before"
  local started first_byte="" startup="-"
  started=$(now)
  local soapy_env=()
  [ "$rate" = 0 ] || soapy_env=(SOAPY_SDR_PLUGIN_PATH="$root/build-release/sim/soapy"
    SOAPY_SDR_ROOT="$work/soapy-root")
  (cd "$run" && exec env "${soapy_env[@]}" LD_PRELOAD="$root/build-release/sim/libamcast_sim.so" \
    AMCAST_SIM_SCENARIO="$run/scenario.txt" "${pin[@]}" "$root/build-release/amcast" --quiet \
    >"$run/amcast.out" 2>"$run/amcast.err") &
  amcast_pid=$!
  local pid=$amcast_pid
  # A listener on the first mount as soon as it exists: start-up opens every
  # dongle's streams at once and each dongle's worker serves it from its
  # first open, so the first mount's first byte is the first MP3 byte at
  # Icecast, within the 125 ms of a block.
  local last="d0c0"
  local i
  for i in $(seq 3000); do
    curl -s --max-time 2 "http://127.0.0.1:$port/status-json.xsl" | grep -q "/$last\"" && break
    sleep 0.01
  done
  (timeout 120 curl -sf -N "http://127.0.0.1:$port/$last" | head -c 1 >"$run/first_data"
    now >"$run/first_byte") &
  listener_pid=$!
  # Every mount up.
  local all_listed="-"
  for i in $(seq 1200); do
    if [ "$(mounts_listed)" -ge $((size * n)) ]; then
      all_listed=$(awk -v a="$started" -v b="$(now)" 'BEGIN {printf "%.2f", b - a}')
      break
    fi
    sleep 0.1
  done
  local listed
  listed=$(mounts_listed)
  wait "$listener_pid" 2>/dev/null || true
  listener_pid=""
  # Only a byte of the stream counts (an MP3 frame begins with 0xff).
  [ -s "$run/first_data" ] && [ "$(od -An -tx1 "$run/first_data" | tr -d ' ')" = ff ] &&
    first_byte=$(cat "$run/first_byte")
  [ -n "$first_byte" ] && startup=$(awk -v a="$started" -v b="$first_byte" 'BEGIN {printf "%.2f", b - a}')
  # An open page: a client that reads the live event stream all along, as
  # the page's EventSource does (the browser's drawing is not the receiver's).
  page_pid=""
  if [ "$variant" = page ]; then
    curl -s -N --max-time $((seconds + 30)) "http://127.0.0.1:$web_port/events" >/dev/null &
    page_pid=$!
  fi
  sleep 3

  thread_ticks "$pid" >"$run/ticks0"
  socket_bytes "$pid" >"$run/bytes0"
  local t0 t1
  t0=$(now)
  floor_pid=""
  mkdir -p "$run/floor_during"
  if [ "$concurrent_floor" = 1 ]; then
    floor_during "$run/floor_during" >/dev/null 2>&1 &
    floor_pid=$!
  fi
  if [ "$profile" = 1 ]; then
    perf record -q -e cpu-clock -p "$pid" -o "$run/perf.data" -- sleep "$seconds" >/dev/null 2>&1
  else
    sleep "$seconds"
  fi
  t1=$(now)
  thread_ticks "$pid" >"$run/ticks1"
  socket_bytes "$pid" >"$run/bytes1"
  : >"$run/floor_during/stop"
  local rss hwm
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
  hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$pid/status")
  if [ -n "$page_pid" ]; then
    kill "$page_pid" 2>/dev/null || true
    wait "$page_pid" 2>/dev/null || true
    page_pid=""
  fi
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  amcast_pid=""
  # The next run logs in to the same mounts: wait until Icecast has let these go.
  for i in $(seq 150); do
    [ "$(mounts_listed)" -eq 0 ] && break
    sleep 0.1
  done
  if [ -n "$floor_pid" ]; then
    wait "$floor_pid" || true
    floor_pid=""
  fi
  floor_parts "$run/floor_after"
  local fft_ns lame_ns write_ns forward_ns inverse_ns floor floor_before floor_after floor_runs
  floor_runs=$(find "$run/floor_during" -name '[0-9]*' ! -name '*.*' | wc -l)
  if [ "$floor_runs" -gt 0 ]; then
    # Each part's median over the runs during the window.
    read -r fft_ns lame_ns write_ns forward_ns inverse_ns < <(for k in 1 2 3 4 5; do
      find "$run/floor_during" -name '[0-9]*' ! -name '*.*' -exec cat {} + |
        awk -v k="$k" '{print $k}' | sort -g | awk '{v[NR] = $1} END {printf "%.1f ", v[int((NR + 1) / 2)]}'
    done; echo)
  else
    read -r fft_ns lame_ns write_ns forward_ns inverse_ns < <(cat "$run/floor_before" "$run/floor_after" |
      awk '{for (k = 1; k <= 5; k++) v[k] += $k}
        END {printf "%.1f %.1f %.1f %.1f %.1f\n", v[1] / NR, v[2] / NR, v[3] / NR, v[4] / NR, v[5] / NR}')
  fi
  floor=$(echo "$fft_ns $lame_ns $write_ns $forward_ns $inverse_ns" | floor_of "$designed" $((size - designed)))
  floor_before=$(floor_of "$designed" $((size - designed)) <"$run/floor_before")
  floor_after=$(floor_of "$designed" $((size - designed)) <"$run/floor_after")

  local wall main others overruns
  wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f", b - a}')
  # The loop is the workers (amcast-demod) and the main thread, whose id is
  # the process id; the status and recording threads and the web server's
  # connection threads (amcast-web) have names of their own; the others are the reader threads (the simulated dongle and the ring
  # writes) and the reconnection thread.
  local helpers
  read -r main others helpers < <(awk -v main_tid="$pid" -v t="$ticks" -v w="$wall" '
    NR == FNR {before[$1] = $2; next}
    { d = $2 - before[$1]
      if ($1 == main_tid || $3 == "amcast-demod") m += d
      else if ($3 == "amcast-status" || $3 == "amcast-record" || $3 == "amcast-web") h += d; else o += d }
    END {printf "%.4f %.4f %.4f\n", m / t / w, o / t / w, h / t / w}' "$run/ticks0" "$run/ticks1")
  overruns=$(grep -c "fell behind" "$run/amcast.err" || true)
  # Streams that went down (Icecast dropping a source that sent nothing in
  # time shows as "down: send failed").
  local downs
  downs=$(grep -c " down: " "$run/amcast.err" || true)
  # Per-mount rates over the window, B/s.
  awk -v w="$wall" 'NR == FNR {before[$1] = $2; next}
    ($1 in before) {print ($2 - before[$1]) / w}' "$run/bytes0" "$run/bytes1" | sort -n >"$run/rates"
  local sockets low min med max
  sockets=$(wc -l <"$run/rates")
  low=$(awk '$1 < 1980 {k++} END {print k + 0}' "$run/rates")
  min=$(head -1 "$run/rates")
  max=$(tail -1 "$run/rates")
  med=$(awk '{r[NR] = $1} END {print r[int((NR + 1) / 2)]}' "$run/rates")
  local sustained=no
  [ "$sockets" -eq $((size * n)) ] && [ "$low" -eq 0 ] && [ "$overruns" -eq 0 ] && sustained=yes
  # With a profile: the floor as the process itself ran it (its FFTW and
  # LAME shares of the loop), per dongle.
  local inside="-"
  if [ "$profile" = 1 ]; then
    profile_shares "$run/perf.data" >"$run/profile"
    cp "$run/profile" "$work/profile-$n-$plan-$variant"
  fi
  if [ -s "$run/profile" ]; then
    inside=$(awk -v main="$main" -v n="$n" '$1 == "FFTW" || $1 == "LAME" {s += $2}
      END {printf "%.5f", main * s / 100 / n}' "$run/profile")
  fi
  echo "$n $listed $sockets $low ${min:-0} ${med:-0} ${max:-0} $overruns $main $others $floor $fft_ns $lame_ns $write_ns $startup $rss $hwm $sustained $floor_before $floor_after $inside $variant $helpers $floor_runs $all_listed $downs $plan $forward_ns $inverse_ns $size $writes $replay_kib" \
    >>"$work/results"
  echo "  $n devices ($plan, $variant): loop thread $main CPU, $low of $sockets mounts below 99 %, $overruns overruns told, sustained: $sustained"
  [ "$sustained" = yes ]
}

# The workers' samples by share of the workers' own (not of the whole
# process, whose reader threads are mostly the simulated dongle), grouped by
# library and routine.
profile_shares() {
  perf report -i "$1" --comms amcast-demod --percentage relative --stdio --no-children --sort dso,sym -F overhead,dso,sym 2>/dev/null | awk '
    /^ *[0-9.]+%/ {
      share = $1; sub("%", "", share); line = $0
      if (line ~ /libfftw3f/) g = "FFTW"
      else if (line ~ /libmp3lame/) g = "LAME"
      else if (line ~ /convert_frame/) g = "conversion"
      else if (line ~ /channel_bank|am_envelope|nfm_demod|halfband/) g = "bank"
      else if (line ~ /envelope_[48]|channelizer_hop/) g = "envelope"
      else if (line ~ /run_channel_block|clip_block|shift_histories|squelch/) g = "squelch"
      else if (line ~ /libshout/) g = "libshout"
      else if (line ~ /kernel/) g = "kernel"
      else g = "other"
      sum[g] += share
    }
    END { for (g in sum) printf "%-11s %5.1f %%\n", g, sum[g] }' | sort -k2 -rn
}

variants="plain"
[ "${AMCAST_MEASURE_INI:-0}" = 1 ] && variants="$variants ini"
[ "${AMCAST_MEASURE_TLS:-0}" = 1 ] && variants="$variants tls"
[ "${AMCAST_MEASURE_WEB:-0}" = 1 ] && variants="$variants web page"
# run_count N: every plan, then every variant of N dongles, one after the
# other; true when the plain one of every plan held.
run_count() {
  local plan variant held=1
  for plan in "${plan_list[@]}"; do
    for variant in $variants; do
      echo "Measuring $1 devices, $plan, $variant ($seconds s)..."
      if measure "$1" "$variant" "$plan"; then :; elif [ "$variant" = plain ]; then held=0; fi
    done
  done
  [ "$held" = 1 ]
}
# The most channels a dongle has in the plans measured.
widest=0
for plan in "${plan_list[@]}"; do
  [ "$(plan_size "$plan")" -le "$widest" ] || widest=$(plan_size "$plan")
done

: >"$work/results"
largest=0
for n in "${counts[@]}"; do
  if run_count "$n"; then [ "$n" -gt "$largest" ] && largest=$n; fi
done
if [ "$find_max" = 1 ]; then
  # Up from the largest count in steps of 4 while it holds, else down by
  # halving the distance to the largest count that held.
  top=${counts[-1]}
  if [ "$largest" -eq "$top" ]; then
    n=$top
    while :; do
      n=$((n + 4))
      [ $((widest * n)) -le "$max_sources" ] || break
      [ -z "$soapy_sizes" ] || [ "$n" -le "$soapy_max" ] || break
      run_count "$n" || break
      largest=$n
    done
  else
    failed=$top
    while [ $((failed - largest)) -gt 1 ]; do
      n=$(((failed + largest) / 2))
      if run_count "$n"; then largest=$n; else failed=$n; fi
    done
  fi
fi
echo
echo "Load while measuring: $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) on $(nproc) cores"
echo "Workers: ${workers:-default (one per dongle up to the processors)}; processors: ${cpus:-all}"
echo "Window $seconds s per count. CPU in CPU-seconds per second; rates in B/s per mount."
echo "start s: to the first MP3 byte at Icecast; listed s: to the last mount listed; down: streams told down."
echo "floor: per device-second, the plan's bare library calls (8000 2048-point transforms with a channel"
echo "on the FFT channelizer, 160 bank transforms and 160 per bank channel, 8 LAME blocks per channel)."
echo "devices: dongles, or SoapySDR devices for a soapy plan (whose device threads are in others, and"
echo "whose ring writes are the module's own reads: the receiver adds none back for them)."
printf '%-7s %-12s %-6s %-7s %-6s %-8s %-8s %-8s %-8s %-8s %-9s %-9s %-9s %-8s %-8s %-8s %-5s %s\n' \
  devices plan file mounts "<99%" "min B/s" "med B/s" overrun loop others receiver "per dev" floor "x floor" \
  "start s" "listed s" down "RSS/HWM MiB"
while read -r n listed sockets low min med max overruns main others floor fft lame write startup rss hwm sustained fb fa inside variant helpers runs all_listed downs plan forward inverse size writes replay; do
  awk -v n="$n" -v p="$plan" -v v="$variant" -v so="$sockets" -v low="$low" -v min="$min" -v med="$med" -v ov="$overruns" \
    -v main="$main" -v others="$others" -v floor="$floor" -v write="$write" -v writes="$writes" -v st="$startup" \
    -v al="$all_listed" -v dn="$downs" -v rss="$rss" -v hwm="$hwm" 'BEGIN {
      recv = main + n * writes * write / 1e9; per = recv / n
      printf "%-7d %-12s %-6s %-7d %-6d %-8.0f %-8.0f %-8d %-8.4f %-8.4f %-9.4f %-9.4f %-9.5f %-8.2f %-8s %-8s %-5s %.0f/%.0f\n",
        n, p, v, so, low, min, med, ov, main, others, recv, per, floor, per / floor, st, al, dn, rss / 1024, hwm / 1024 }'
done <"$work/results"
echo "Resident memory less the simulated devices' replayed 2 s (a dongle's 10,000 KiB, a SoapySDR"
echo "device's rate x 8 bytes), the receiver's own, at the end of the window and at its peak:"
awk '{printf "  %d devices, %s, %s: %.0f/%.0f MiB (less %d x %.0f MiB)\n", $1, $27, $22,
  ($16 - $1 * $32) / 1024, ($17 - $1 * $32) / 1024, $1, $32 / 1024}' "$work/results"
echo "Floor per device before, during (with -f: the floor above, with its number of benchmark"
echo "runs) and after each window, and (with -p) as run inside the process:"
awk '{ recv = $9 + $1 * $31 * $14 / 1e9; per = recv / $1
  inside = ($21 == "-") ? "-" : sprintf("%.5f (x %.2f)", $21, per / $21)
  during = ($24 > 0) ? sprintf("%s (%d runs)", $11, $24) : "-"
  printf "  %d devices, %s, %s: before %s, during %s, after %s; inside %s\n", $1, $27, $22, $19, during, $20, inside }' "$work/results"
if [ "${AMCAST_MEASURE_INI:-0}" = 1 ]; then
  echo "With amcast.ini, against the same count and plan without (the loop), and its status and recording threads:"
  awk '$22 == "plain" {plain[$1 " " $27] = $9} $22 == "ini" && (($1 " " $27) in plain) {
    printf "  %d devices, %s: %+.1f %%; status and recording threads %s CPU s/s\n", $1, $27,
      ($9 - plain[$1 " " $27]) / plain[$1 " " $27] * 100, $23 }' "$work/results"
fi
if [ "${AMCAST_MEASURE_WEB:-0}" = 1 ]; then
  echo "With [web] listen, no page and one page open, against the same count and plan without (the loop,"
  echo "CPU s/s per device; the web server's connection threads on their own):"
  awk '$22 == "plain" {plain[$1 " " $27] = $9}
    ($22 == "web" || $22 == "page") && (($1 " " $27) in plain) {
    k = $1 " " $27
    printf "  %d devices, %s, %s: %+.5f CPU s/s per device (%+.1f %%); server threads %s CPU s/s\n", $1, $27,
      ($22 == "web" ? "no page" : "one page"), ($9 - plain[k]) / $1, ($9 - plain[k]) / plain[k] * 100, $23 }' "$work/results"
fi
if [ "${AMCAST_MEASURE_TLS:-0}" = 1 ]; then
  echo "Over TLS, against the same count and plan over plain HTTP (main thread, and the other threads):"
  awk '$22 == "plain" {plain[$1 " " $27] = $9; other[$1 " " $27] = $10} $22 == "tls" && (($1 " " $27) in plain) {
    k = $1 " " $27
    printf "  %d devices, %s: main %+.1f %% (%+.5f CPU s/s per mount), others %+.5f CPU s/s\n", $1, $27,
      ($9 - plain[k]) / plain[k] * 100, ($9 - plain[k]) / ($30 * $1), $10 - other[k] }' "$work/results"
fi
echo "Floor parts per run (with -f the median during the window, else the mean of before and after; ns):"
echo "transform, LAME block, ring write of one chunk, bank forward transform (a soapy plan's at its"
echo "device's rate, by the script's own benchmark), bank inverse transform:"
awk '{printf "  %d devices, %s: %s %s %s %s %s\n", $1, $27, $12, $13, $14, $28, $29}' "$work/results"
echo "Largest count sustained: $largest"
if [ "$profile" = 1 ]; then
  for f in "$work"/profile-*; do
    IFS=- read -r _ n plan variant <<<"${f##*/}"
    kind="without amcast.ini"
    [ "$plan" = fft8 ] || kind="with the plan's amcast.ini only"
    [ "$variant" = ini ] && kind="with amcast.ini"
    [ "$variant" = tls ] && kind="over TLS"
    echo "Loop by share, $n dongles, $plan, $kind:"
    sed 's/^/  /' "$f"
  done
fi
