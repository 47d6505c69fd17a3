#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need. Quiet and quick
# when all are present; needs root (or sudo) only when something is missing.
set -euo pipefail

packages=(
  cmake ninja-build ccache g++ pkg-config git
  qtbase5-dev libqcustomplot-dev libqt5svg5 libqt5svg5-dev fonts-dejavu-core
  libopencv-dev libtbb-dev libfftw3-dev libhdf5-dev zlib1g-dev
  nlohmann-json3-dev libspdlog-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  linux-libc-dev e2fsprogs
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
# A new machine's package lists may be stale.
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
