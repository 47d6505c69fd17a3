#!/usr/bin/env bash
# Grabs the program's real windows (offscreen, with synthetic cameras) into the
# user manual's images: builds the GUI test program and runs the tests named
# ManualScreenshots.*, which write their PNGs there.
# Usage: scripts/manual-screenshots.sh [build-dir]   (default: build)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
images="$root/docs/user-guide/site-embed/images"

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja
fi
cmake --build "$build" -j"${JOBS:-3}" --target test_gui

mkdir -p "$images"
export QT_QPA_PLATFORM=offscreen
export PELORIX_MANUAL_IMAGES_DIR="$images"
"$build/tests/test_gui" --gtest_filter='ManualScreenshots.*'
echo "Manual pictures written to $images"
