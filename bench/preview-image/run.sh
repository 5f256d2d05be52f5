#!/usr/bin/env bash
# Both preview renditions (1,600 and 320 pixels) of a 12-megapixel JPEG, a 12-megapixel PNG, a
# 24-megapixel JPEG under 8 MiB and a 4,000 × 3,000 PNG, made as the preview makes them (the
# picture render program) against the same decodes in the bench's own process (target: at most
# 1.3 times as long, warm), and against ImageMagick on one thread making the same two sizes with
# the triangle filter at quality 82 (target: ratio <= 1.0). BENCH_BUILD_DIR overrides the build
# folder (default: the bench preset's). Last lines: "preview-image: renderer/in-process <r>
# (target <= 1.3)" and "preview-image: ratio <r> (target <= 1.0)".
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common/build.sh"
bench_build bench_preview_image
tool="$build/bench/preview-image/bench_preview_image"
work="$(mktemp -d "${TMPDIR:-/tmp}/vk-preview-image.XXXXXX")"
trap 'rm -rf "$work"' EXIT

convert -size 4000x3000 plasma:fractal -quality 85 "$work/camera.jpg"
convert -size 4000x3000 plasma:fractal "$work/camera.png"
convert -size 6000x4000 plasma:fractal -quality 85 "$work/photo.jpg"
if (( $(stat -c %s "$work/photo.jpg") > 8388608 )); then
  convert "$work/photo.jpg" -quality 70 "$work/photo.jpg"
fi

# ImageMagick's time for the same work: decode, both sizes, JPEG at 82; best of three.
im_time() {
  local file="$1" best=""
  for _ in 1 2 3; do
    local start end
    start=$(date +%s.%N)
    convert -limit thread 1 "$file" -filter Triangle -resize 1600x1600 -quality 82 "$work/m.jpg"
    convert -limit thread 1 "$file" -filter Triangle -resize 320x320 -quality 82 "$work/t.jpg"
    end=$(date +%s.%N)
    best="$(python3 -c "print(min(float(x) for x in '$best $(python3 -c "print($end - $start)")'.split()))")"
  done
  echo "$best"
}

ours=0
in_process=0
theirs=0
for file in "$work/camera.jpg" "$work/camera.png" "$work/photo.jpg"; do
  read -r o p < <("$tool" "$file" 3)
  t="$(im_time "$file")"
  echo "$(basename "$file"): renderer ${o}s, in-process ${p}s ($(python3 -c "print(f'{$o / $p:.2f}')")x), ImageMagick ${t}s"
  ours="$(python3 -c "print($ours + $o)")"
  in_process="$(python3 -c "print($in_process + $p)")"
  theirs="$(python3 -c "print($theirs + $t)")"
done
python3 -c "print(f'preview-image: renderer/in-process {$ours / $in_process:.2f} (target <= 1.3)')"
python3 -c "print(f'preview-image: ratio {$ours / $theirs:.2f} (target <= 1.0)')"
