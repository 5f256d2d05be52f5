#!/usr/bin/env bash
# An A4 page rendered at 3,200 pixels as the preview does, against pdftoppm -png -scale-to 3200 of
# the same page. Target: ratio <= 1.2. BENCH_BUILD_DIR overrides the build folder (default: the
# bench preset's). Last line: "preview-pdf: ratio <r> (target <= 1.2)".
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common/build.sh"
bench_build bench_preview_pdf
tool="$build/bench/preview-pdf/bench_preview_pdf"
work="$(mktemp -d "${TMPDIR:-/tmp}/vk-preview-pdf.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# An A4 page of text and shapes (vector content, not a picture).
python3 - "$work/a4.pdf" <<'PY'
import sys
lines = ["BT /F1 11 Tf 50 800 Td 14 TL"]
for i in range(50):
    lines.append(f"(Line {i}: the quick brown fox jumps over the lazy dog, again and again.) '")
lines.append("ET")
for i in range(40):
    lines.append(f"{0.02 * i:.2f} 0.3 0.6 rg {50 + 12 * i} 60 10 {20 + 5 * i} re f")
content = "\n".join(lines).encode()
objs = [b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595.28 841.89] /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>",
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

ours="$("$tool" "$work/a4.pdf" 3)"
best=""
for _ in 1 2 3; do
  start=$(date +%s.%N)
  pdftoppm -png -scale-to 3200 -f 1 -l 1 "$work/a4.pdf" "$work/page"
  end=$(date +%s.%N)
  best="$(python3 -c "print(min(float(x) for x in '$best $(python3 -c "print($end - $start)")'.split()))")"
done
echo "ours ${ours}s, pdftoppm ${best}s"
python3 -c "print(f'preview-pdf: ratio {$ours / $best:.2f} (target <= 1.2)')"
