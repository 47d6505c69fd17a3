#!/usr/bin/env bash
# Installs what is missing, builds the desktop program and starts it.
# Usage: scripts/run.sh [runhost arguments...]   e.g. scripts/run.sh --smoke redock
# Needs a desktop session; PELORIX_BUILD_DIR names another build folder.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${PELORIX_BUILD_DIR:-$root/build}"

bash "$root/scripts/install-deps.sh"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja
fi
cmake --build "$build" -j"${JOBS:-$(nproc)}" --target runhost

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}${QT_QPA_PLATFORM:-}" ]; then
  echo "runhost needs a desktop session: neither DISPLAY nor WAYLAND_DISPLAY is set." >&2
  echo "To run it without a screen: QT_QPA_PLATFORM=offscreen $0 $*" >&2
  exit 1
fi
exec "$build/runhost" "$@"
