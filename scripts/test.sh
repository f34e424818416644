#!/usr/bin/env bash
# Builds amcast and runs every test: a formatting check, a short bounded run
# of the config reader fuzzer, the optimised build's suite, then the whole
# suite again under AddressSanitizer + UndefinedBehaviorSanitizer and under
# ThreadSanitizer, then the ARM builds: arm64 and armhf cross-compiled, their
# unit suites and benchmarks run under qemu-user, and last the Debian packages:
# this machine's, and the arm64 and armhf ones checked against it, installed
# by multiarch and run under qemu-user (scripts/check-package.sh).
# AMCAST_QUICK=1 runs only the optimised build's suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
if [ "${AMCAST_QUICK:-0}" != 1 ]; then
  bash scripts/install-cross-deps.sh
fi

jobs=$(nproc)
# End-to-end tests mostly wait on real-time input; run more of them than cores.
test_jobs=$((jobs < 4 ? 4 : jobs))

build_and_test() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest -j "$test_jobs" --output-on-failure --timeout 600)
}

if git rev-parse --git-dir >/dev/null 2>&1; then
  echo "== formatting (.clang-format)"
  git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror
fi

if [ "${AMCAST_QUICK:-0}" != 1 ]; then
  echo "== config reader fuzzer"
  bash scripts/fuzz.sh 30
fi

echo "== optimised build"
build_and_test build
if [ "${AMCAST_QUICK:-0}" != 1 ]; then
  echo "== address and undefined behaviour sanitizers"
  build_and_test build-asan -DAMCAST_SANITIZE=address -DAMCAST_BENCH=OFF
  echo "== thread sanitizer"
  TSAN_OPTIONS="halt_on_error=1" build_and_test build-tsan -DAMCAST_SANITIZE=thread -DAMCAST_BENCH=OFF
fi

# The ARM builds: Debian's cross compilers and multiarch libraries, each build's
# unit tests (label unit) under its toolchain file's emulator. The end-to-end
# suites need real time and are not built there: the e2e label holds one test
# a suite that reports it skipped, with the reason, and the second ctest lists
# them. The FFT plans of the emulated tests use FFTW_ESTIMATE; the receiver
# itself measures.
cross_build_and_test() {
  local dir=$1 toolchain=$2
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo --toolchain "$toolchain" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest -L unit -j "$jobs" --output-on-failure --timeout 600)
  (cd "$dir" && ctest -L e2e)
}

if [ "${AMCAST_QUICK:-0}" != 1 ]; then
  echo "== arm64: cross build, unit suites under qemu-aarch64"
  cross_build_and_test build-arm64 cmake/aarch64-linux-gnu.cmake
  echo "== arm64: benchmarks under qemu-aarch64 (a smoke test; emulated times mean nothing)"
  for bench in build-arm64/bench/*_bench; do
    qemu-aarch64 "$bench" --benchmark_min_time=0.01 >/dev/null
    echo "$bench: ran"
  done
  echo "== armhf: cross build, unit suites under qemu-arm (a processor with NEON)"
  cross_build_and_test build-armhf cmake/arm-linux-gnueabihf.cmake
  echo "== armhf: the path and the kernels on a processor without NEON (qemu-arm, Cortex-R5F)"
  (cd build-armhf && QEMU_CPU=cortex-r5f ctest -j "$jobs" --output-on-failure --timeout 600 \
    -R '^(processor_line|kernel_bits|kernels|clip_pass|envelope)\.')
  echo "== Debian packages: this machine's, then arm64 and armhf (installed by multiarch, run under qemu-user)"
  host_deb=$(bash scripts/package.sh)
  # SoapySDR's library is a dependency; no device module is recommended: the
  # user installs the one of their receiver.
  dpkg-deb -f "$host_deb" Depends | grep -q 'libsoapysdr0\.8' ||
    { echo "$(basename "$host_deb") does not depend on libsoapysdr0.8" >&2; exit 1; }
  [ -z "$(dpkg-deb -f "$host_deb" Recommends)" ] ||
    { echo "$(basename "$host_deb") recommends $(dpkg-deb -f "$host_deb" Recommends)" >&2; exit 1; }
  for arch in arm64 armhf; do
    deb=$(bash scripts/package.sh "$arch")
    bash scripts/check-package.sh "$deb" "$host_deb"
  done
fi
