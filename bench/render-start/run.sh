#!/usr/bin/env bash
# What a render program's start costs, layer by layer, as a plain user (65534 where this runs as
# root): each confinement step alone (namespaces, the PDF program's whole empty root, Landlock, the
# call filter), then each program started on a small file with both layers, the empty root alone
# and Landlock alone. The program's empty root costs what "empty root alone" adds over the bare
# start. BENCH_BUILD_DIR overrides the build folder (default: the bench preset's); ROUNDS the
# rounds (default 200). Medians and best times in milliseconds.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common/build.sh"
bench_build bench_render_start
tool="$build/bench/render-start/bench_render_start"
work="$(mktemp -d "${TMPDIR:-/tmp}/vk-render-start.XXXXXX")"
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
rounds="${ROUNDS:-200}"

# A page with the standard fonts (found through fontconfig), a small JPEG and a short MP3.
python3 - "$work/page.pdf" <<'PY'
import sys
content = b"BT /F1 24 Tf 20 150 Td (Hello, Helvetica) Tj ET"
objs = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>",
        b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
out = bytearray(b"%PDF-1.4\n")
offsets = []
for i, o in enumerate(objs, 1):
    offsets.append(len(out))
    out += b"%d 0 obj\n" % i + o + b"\nendobj\n"
xref = len(out)
out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
for o in offsets:
    out += b"%010d 00000 n \n" % o
out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)
open(sys.argv[1], "wb").write(out)
PY
convert -size 640x480 plasma:fractal -quality 85 "$work/small.jpg"
ffmpeg -nostdin -v error -y -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=1" \
  -c:a libmp3lame "$work/short.mp3"
chmod 644 "$work"/*

as_user=()
if [[ $(id -u) -eq 0 ]]; then as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups); fi
"${as_user[@]}" "$tool" layers "$rounds"
"${as_user[@]}" "$tool" programs "$rounds" "$work/page.pdf" "$work/small.jpg" "$work/short.mp3"
