#!/usr/bin/env bash
# Renders the application icons from shell/icons/icon.svg: the PNG sizes that packaging and the
# Windows icon group use, icon.ico and icon.icns. The outputs are committed; run this again
# after changing the drawing.
#
#   scripts/make-icons.sh [--favicon PATH]
#
# --favicon also writes a 16–64 pixel favicon.ico for the backend's brand images.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
icons="$root/shell/icons"
svg="$icons/icon.svg"

favicon=""
if [ "${1:-}" = "--favicon" ]; then
  favicon="${2:?--favicon needs a path}"
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

render() { # size output
  rsvg-convert --width "$1" --height "$1" --keep-aspect-ratio "$svg" --output "$2"
}

for size in 16 32 48 64 128 256 512; do
  render "$size" "$work/$size.png"
done
for size in 16 32 48 64 128 256; do
  cp "$work/$size.png" "$icons/${size}x${size}.png"
done
cp "$work/256.png" "$icons/128x128@2x.png"

# No time stamps, so that the same drawing always gives the same bytes.
ico() { # output sizes...
  local out="$1"
  shift
  local inputs=()
  for size in "$@"; do inputs+=("$work/$size.png"); done
  convert "${inputs[@]}" -define png:exclude-chunks=date,time +set date:create \
    +set date:modify "$out"
}
ico "$icons/icon.ico" 16 32 48 64 128 256
if [ -n "$favicon" ]; then
  ico "$favicon" 16 32 48 64
fi

# icns: a big-endian "icns" header, then one PNG-bodied entry per type code.
python3 - "$work" "$icons/icon.icns" <<'PY'
import struct
import sys

work, out = sys.argv[1], sys.argv[2]
entries = [  # type code, pixel size
    (b"icp4", 16), (b"ic11", 32), (b"icp5", 32), (b"ic12", 64), (b"icp6", 64),
    (b"ic07", 128), (b"ic13", 256), (b"ic08", 256), (b"ic14", 512), (b"ic09", 512),
]
body = b""
for code, size in entries:
    with open(f"{work}/{size}.png", "rb") as f:
        png = f.read()
    body += code + struct.pack(">I", 8 + len(png)) + png
with open(out, "wb") as f:
    f.write(b"icns" + struct.pack(">I", 8 + len(body)) + body)
PY

echo "icons written to $icons"
