#!/usr/bin/env bash
# Builds the Debian package: an optimised build for /usr, then CPack, which
# computes the run-time dependencies with dpkg-shlibdeps.
#   bash scripts/package.sh          this machine's architecture, in build-deb/
#   bash scripts/package.sh arm64    64-bit ARM (Raspberry Pi OS 64-bit), in build-deb-arm64/
#   bash scripts/package.sh armhf    32-bit ARM (Raspberry Pi OS 32-bit), in build-deb-armhf/
# It installs only what building the package needs, for the architecture
# asked (scripts/install-deps.sh --build ARCH): no test tools, no server, no
# other architecture. The ARM packages are cross-built with Debian's cross
# compilers on a PC (scripts/install-cross-deps.sh --build ARCH installs the
# one compiler and the ARM libraries, by multiarch); their dependencies are
# those of the ARM libraries the binary links. Prints the package's path (the only line on standard output);
# install it with
#   sudo apt install ./amcast_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
host_arch=$(dpkg --print-architecture)
arch=${1:-$host_arch}
case $arch in
  "$host_arch" | arm64 | armhf) bash scripts/install-deps.sh --build "$arch" >&2 ;;
esac
if [ "$arch" = "$host_arch" ]; then
  dir=build-deb
  cross=()
else
  case $arch in
    arm64) toolchain=cmake/aarch64-linux-gnu.cmake ;;
    armhf) toolchain=cmake/arm-linux-gnueabihf.cmake ;;
    *) echo "package.sh: architecture $arch: this machine's ($host_arch), arm64 or armhf" >&2; exit 2 ;;
  esac
  dir=build-deb-$arch
  cross=(--toolchain "$toolchain" -DCPACK_DEBIAN_PACKAGE_ARCHITECTURE="$arch")
fi
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DAMCAST_TESTS=OFF -DAMCAST_BENCH=OFF "${cross[@]}" >/dev/null
# The build's progress on standard error: standard output is the path alone.
cmake --build "$dir" -j "$(nproc)" >&2
rm -f "$dir"/amcast_*.deb
# dpkg-shlibdeps finds the ARM libraries in their multiarch folders by the
# binary's ELF class and machine, and their packages (the :arm64 or :armhf
# ones) in dpkg's database.
(cd "$dir" && cpack -G DEB >/dev/null)
ls "$(pwd)/$dir"/amcast_*_"$arch".deb
