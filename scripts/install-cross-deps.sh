#!/usr/bin/env bash
# Installs what the ARM builds need on an x86-64 Debian: Debian's cross
# compilers and the ARM packages of the libraries amcast links (multiarch, so
# the ARM loaders and libraries sit at their standard paths), and for the
# test command's ARM suites qemu-user and the libraries the tests and
# benchmarks link. Uses sudo when not run as root; asks apt only for what is
# missing. Registers no binfmt handler: the tests name qemu-aarch64 themselves.
#   bash scripts/install-cross-deps.sh                 arm64 and armhf, tests included (test.sh)
#   bash scripts/install-cross-deps.sh ARCH            one of them (arm64 or armhf), tests included
#   bash scripts/install-cross-deps.sh --build ARCH    only what building the package for ARCH
#                                                      needs (package.sh, through install-deps.sh)
set -euo pipefail

# The libraries, by their Debian names, installed for each ARM architecture asked.
build_libraries=(
  librtlsdr-dev libfftw3-dev libmp3lame-dev libshout-dev libinih-dev libstdc++6
  # The web page's server.
  libmicrohttpd-dev
  # SoapySDR's run-time only: its -dev package cannot be installed for two
  # architectures at once (its CMake files differ), and its headers are the
  # same on all; the ARM builds take the host's headers and link the library
  # by its full name.
  libsoapysdr0.8
)
test_libraries=(libgtest-dev libbenchmark-dev libmpg123-dev)
test_tools=(qemu-user)

build_only=0
if [ "${1:-}" = --build ]; then
  build_only=1
  shift
  [ $# -eq 1 ] || { echo "usage: install-cross-deps.sh [--build] [arm64|armhf]" >&2; exit 2; }
fi
archs=("$@")
[ ${#archs[@]} -gt 0 ] || archs=(arm64 armhf)

wanted=()
libraries=("${build_libraries[@]}")
if [ $build_only -eq 0 ]; then
  libraries+=("${test_libraries[@]}")
  wanted+=("${test_tools[@]}")
fi
for arch in "${archs[@]}"; do
  case $arch in
    arm64) wanted+=(g++-aarch64-linux-gnu) ;;
    armhf) wanted+=(g++-arm-linux-gnueabihf) ;;
    *) echo "install-cross-deps.sh: architecture $arch: arm64 or armhf" >&2; exit 2 ;;
  esac
  for lib in "${libraries[@]}"; do wanted+=("$lib:$arch"); done
done

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
apt_get() { $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 "$@"; }

for arch in "${archs[@]}"; do
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    $sudo dpkg --add-architecture "$arch"
  fi
done

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
apt_get update -q
apt_get install -y -q --no-install-recommends "${missing[@]}"
