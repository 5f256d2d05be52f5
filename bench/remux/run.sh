#!/usr/bin/env bash
# A ~200 MB Matroska file (VP8 + Opus) repackaged as WebM the way the video preview does it (file
# read, remux, file write) against `ffmpeg -i in.mkv -c copy -f webm out.webm` into the same folder.
# The clip is encoded once and looped with -stream_loop -c copy, then kept in the build folder.
# The output is first checked with ffprobe (packets per track). Target: ratio <= 1.5.
# BENCH_BUILD_DIR overrides the build folder (default: the bench preset's).
# Last line: "remux: ratio <r> (target <= 1.5)".
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common/build.sh"
bench_build bench_remux
tool="$build/bench/remux/bench_remux"
cache="$build/bench/remux/data"
work="$(mktemp -d "${TMPDIR:-/tmp}/vk-remux.XXXXXX")"
trap 'rm -rf "$work"' EXIT

input="$cache/in.mkv"
if [[ ! -s "$input" ]]; then
  mkdir -p "$cache"
  ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30:duration=10 \
    -f lavfi -i sine=frequency=440:sample_rate=48000:duration=10 \
    -c:v libvpx -b:v 8M -deadline realtime -cpu-used 8 -c:a libopus -b:a 128k "$cache/clip.mkv"
  # Loop the clip until the file holds about 200 MB.
  clip_size=$(stat -c %s "$cache/clip.mkv")
  loops=$(( 200000000 / clip_size ))
  ffmpeg -v error -y -stream_loop "$loops" -i "$cache/clip.mkv" -c copy "$cache/partial.mkv"
  mv "$cache/partial.mkv" "$input"
fi
echo "input: $(stat -c %s "$input") bytes"

packets() {
  ffprobe -v error -count_packets -show_entries stream=codec_name,nb_read_packets -of csv=p=0 "$1"
}
"$tool" "$input" "$work/ours.webm"
ffmpeg -v error -y -i "$input" -c copy -f webm "$work/theirs.webm"
want="$(packets "$input")"
got="$(packets "$work/ours.webm")"
if [[ "$got" != "$want" ]]; then
  echo "packet counts differ: input [$want], output [$got]" >&2
  exit 1
fi
echo "packets per track: $(echo "$got" | tr '\n' ' ')"

python3 - "$tool" "$input" "$work" <<'PY'
import subprocess, sys, time
tool, src, work = sys.argv[1:]
def best(cmd, rounds=3):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        subprocess.run(cmd, check=True)
        times.append(time.perf_counter() - start)
    return min(times)
ours = best([tool, src, f"{work}/ours.webm"])
theirs = best(["ffmpeg", "-v", "error", "-y", "-i", src, "-c", "copy", "-f", "webm",
               f"{work}/theirs.webm"])
print(f"ours {ours:.3f}s, ffmpeg {theirs:.3f}s")
print(f"remux: ratio {ours / theirs:.2f} (target <= 1.5)")
PY
