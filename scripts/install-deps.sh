#!/usr/bin/env bash
# Installs the Debian packages amcast needs. Uses sudo when not run as root;
# asks apt only for what is missing. When it cannot install, it says in one
# line what is missing and why.
#   bash scripts/install-deps.sh                 everything: build, test, package
#                                                and run the demo (test.sh, demo.sh)
#   bash scripts/install-deps.sh --build [ARCH]  only what building the package
#                                                for ARCH (this machine's unless
#                                                given; arm64, armhf) needs, without
#                                                recommended packages: no test
#                                                tools, no server (package.sh)
# Works alike on Debian 12 and 13: the one package whose name carries a
# version, the compiler run-time of the fuzzer's sanitizers, is chosen after
# clang is installed, from the installed clang's major version.
set -euo pipefail

# Building the receiver and its package (cpack needs file, dpkg-shlibdeps
# comes with build-essential's dpkg-dev).
build_packages=(
  build-essential cmake pkg-config file
  librtlsdr-dev libfftw3-dev libmp3lame-dev libshout-dev libinih-dev libssl-dev
  # The web page's server (amcast.ini's [web]).
  libmicrohttpd-dev
)
# SoapySDR's headers and library, without the device modules it recommends
# (every one Debian has): the tests bring their own simulated device, and a
# user installs the module of the receiver they own.
build_packages_no_recommends=(libsoapysdr-dev)
# The tests, the benchmarks, the fuzzer, the demo and the formatting check.
test_packages=(
  git rtl-sdr
  libgtest-dev libbenchmark-dev libmpg123-dev
  icecast2 mpg123 sox espeak-ng tmux iproute2 openssl
  clang clang-format
)
# SoapySDR's tools; the browsers the web page's tests open it in, and the
# driver of the first (without their recommends: fonts and desktop parts).
test_packages_no_recommends=(soapysdr-tools chromium chromium-driver python3-selenium firefox-esr)

build_only=0
arch=""
if [ "${1:-}" = --build ]; then
  build_only=1
  arch=${2:-}
elif [ $# -gt 0 ]; then
  echo "usage: install-deps.sh [--build [ARCH]]" >&2
  exit 2
fi
packages=("${build_packages[@]}" "${build_packages_no_recommends[@]}")
[ $build_only -eq 1 ] || packages+=("${test_packages[@]}" "${test_packages_no_recommends[@]}")

fail() {
  echo "install-deps.sh: $*" >&2
  exit 1
}

# apt's first error line, or its last line when it printed none.
apt_reason() {
  grep -m 1 '^E:' "$log" || tail -n 1 "$log"
}

command -v dpkg-query >/dev/null && command -v apt-get >/dev/null ||
  fail "needs Debian's dpkg and apt-get; on another system install these by hand: ${packages[*]}"

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
updated=0
log=""
apt_options=()

# Installs those of the given packages that are missing.
install_missing() {
  local missing=() p
  for p in "$@"; do
    installed "$p" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ -n "$sudo" ] && ! command -v sudo >/dev/null; then
    fail "not root and sudo is not installed; as root, run it again or install: ${missing[*]}"
  fi
  echo "Installing: ${missing[*]}"
  log=$(mktemp "${TMPDIR:-/tmp}/amcast-install-deps.XXXXXX")
  if [ $updated -eq 0 ]; then
    $sudo apt-get -o DPkg::Lock::Timeout=600 update -q 2>&1 | tee "$log" ||
      fail "apt-get update failed: $(apt_reason) (all of it in $log)"
    updated=1
  fi
  # icecast2's package asks for passwords on install; the defaults are fine,
  # amcast's scripts write their own configuration.
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -q ${apt_options[@]+"${apt_options[@]}"} "${missing[@]}" 2>&1 | tee -a "$log" ||
    fail "apt-get could not install ${missing[*]}: $(apt_reason) (all of it in $log)"
  rm -f "$log"
}

if [ $build_only -eq 1 ]; then
  apt_options=(--no-install-recommends)
  install_missing "${build_packages[@]}" "${build_packages_no_recommends[@]}"
  if [ -n "$arch" ] && [ "$arch" != "$(dpkg --print-architecture)" ]; then
    bash "$(dirname "$0")/install-cross-deps.sh" --build "$arch"
  fi
  exit 0
fi

install_missing "${build_packages[@]}" "${test_packages[@]}"

apt_options=(--no-install-recommends)
install_missing "${build_packages_no_recommends[@]}" "${test_packages_no_recommends[@]}"
apt_options=()

# The sanitizer run-time that goes with the installed clang: libclang-rt-14-dev
# on Debian 12, libclang-rt-19-dev on Debian 13.
clang_major=$(clang -dumpversion 2>/dev/null | cut -d. -f1)
[ -n "$clang_major" ] || fail "clang is installed but does not tell its version (clang -dumpversion)"
install_missing "libclang-rt-$clang_major-dev"
