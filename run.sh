#!/usr/bin/env bash
# Builds what is needed and starts Brevane Grid: the window when a display exists,
# headless otherwise. Extra arguments go to the program (try --help).
set -euo pipefail
cd "$(dirname "$0")"
. scripts/ensure_packages.sh
ensure_debs "${BUILD_DEBS[@]}"

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DQVR_BUILD_TESTS=OFF >/dev/null
# Build output goes to standard error: standard output carries the log lines.
cmake --build build -j2 --target brevane-grid >&2

args=("$@")
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  case " ${args[*]-} " in *" --headless "*) ;; *) args=(--headless "${args[@]}") ;; esac
fi
exec build/bin/brevane-grid "${args[@]}"
