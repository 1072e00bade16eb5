#!/usr/bin/env bash
# Renders every application icon from the one drawing, icon.mvg (ImageMagick's vector format):
# the five packaging inputs, the hicolor PNGs and the 16 x 16 RGBA default window icon.
# The drawing is clipped to its rounded tile, so nothing shows past the tile at any size.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

convert -size 1024x1024 xc:none -draw "$(grep -v "^viewbox" icon.mvg)" "$tmp/1024.png"
# Area averaging: unlike a sharpening filter it never rings, so no faint halo of the drawing
# reaches past the tile's edge at a small size.
render() { convert "$tmp/1024.png" -filter Box -resize "$1x$1" -strip PNG32:"$2"; }

render 32 32x32.png
render 128 128x128.png
render 256 128x128@2x.png
for s in 16 48 64 256; do render "$s" "$tmp/$s.png"; done
cp 32x32.png "$tmp/32.png"; cp 128x128.png "$tmp/128.png"

# The Windows icon group: six 32-bit images of 16 to 256 pixels.
convert "$tmp/16.png" "$tmp/32.png" "$tmp/48.png" "$tmp/64.png" "$tmp/128.png" "$tmp/256.png" icon.ico

# The macOS icon set: a header and one PNG per entry (ic07 128, ic08 256, ic09 512).
render 512 "$tmp/512.png"
python3 - "$tmp" <<'PY'
import struct, sys
tmp = sys.argv[1]
entries = b""
for kind, size in ((b"ic07", 128), (b"ic08", 256), (b"ic09", 512)):
    data = open(f"{tmp}/{size}.png", "rb").read()
    entries += kind + struct.pack(">I", len(data) + 8) + data
open("icon.icns", "wb").write(b"icns" + struct.pack(">I", len(entries) + 8) + entries)
PY

# The default window icon: raw 8-bit RGBA, rows from the top.
convert "$tmp/16.png" -depth 8 rgba:16x16.rgba
cp "$tmp/16.png" 16x16.png
cp "$tmp/48.png" 48x48.png
