#!/usr/bin/env bash
# Starts the program on a virtual display, lets it save a picture of its window
# and checks that the picture is the window's 805 x 448 client area.
# Usage: screenshot.sh <brevane-grid> <picture.png>
set -euo pipefail
program=$1
picture=$2
mkdir -p "$(dirname "$picture")"
rm -f "$picture"

unset QT_QPA_PLATFORM WAYLAND_DISPLAY
export BREVANE_SCREENSHOT="$picture"
export BREVANE_SCREENSHOT_DELAY="${BREVANE_SCREENSHOT_DELAY:-1500}"
# Port 0: never collides with a server already on 5413. The program closes its
# window (and ends) once the picture is saved.
timeout 90 xvfb-run -a -s "-screen 0 1280x800x24 -dpi 96" "$program" --port 0

test -s "$picture" || { echo "no picture at $picture" >&2; exit 1; }
size=$(/usr/bin/python3 -c '
import struct, sys
data = open(sys.argv[1], "rb").read(24)
assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
print("%dx%d" % struct.unpack(">II", data[16:24]))
' "$picture")
echo "window picture: $picture ($size)"
[ "$size" = "805x448" ] || { echo "expected 805x448, got $size" >&2; exit 1; }
