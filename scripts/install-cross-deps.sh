#!/usr/bin/env bash
# Installs what the ARM builds of the test command need on an x86-64 Debian:
# Debian's cross compilers, qemu-user to run the arm64 tests, and the arm64
# and armhf packages of every library amcast, its tests and its benchmarks
# link (multiarch, so the ARM loaders and libraries sit at their standard
# paths). Uses sudo when not run as root; asks apt only for what is missing.
# Registers no binfmt handler: the tests name qemu-aarch64 themselves.
set -euo pipefail

# The libraries, by their Debian names; each is installed for both ARM architectures.
libraries=(
  librtlsdr-dev libfftw3-dev libmp3lame-dev libshout-dev libinih-dev
  libgtest-dev libbenchmark-dev libmpg123-dev libstdc++6
  # The web page's server.
  libmicrohttpd-dev
  # SoapySDR's run-time only: its -dev package cannot be installed for two
  # architectures at once (its CMake files differ), and its headers are the
  # same on all; the ARM builds take the host's headers and link the library
  # by its full name.
  libsoapysdr0.8
)
tools=(qemu-user g++-aarch64-linux-gnu g++-arm-linux-gnueabihf)

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
apt_get() { $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 "$@"; }

for arch in arm64 armhf; do
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    $sudo dpkg --add-architecture "$arch"
  fi
done

wanted=("${tools[@]}")
for lib in "${libraries[@]}"; do wanted+=("$lib:arm64" "$lib:armhf"); done
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
apt_get update -q
apt_get install -y -q --no-install-recommends "${missing[@]}"
