#!/usr/bin/env bash
# A ~200 MB Matroska file (VP8 + Opus) repackaged as WebM the way the video preview does it (file
# read, remux, file write) against `ffmpeg -i in.mkv -c copy -f webm out.webm` into the same folder.
# The clip is encoded once and looped with -stream_loop -c copy, then kept in the build folder.
# The output is first checked with ffprobe (packets per track). Target: ratio <= 1.5.
# BENCH_BUILD_DIR overrides the build folder (default: the bench preset's).
# Then inputs of one shape at 2, 8, 32 and 128 MB (256 VP8 tracks, the most the remuxer accepts,
# small blocks going round all of them), written by a small EBML writer: the time per MB must
# stay flat (the slowest per-MB time of the four sizes over the fastest <= 1.5) and every size
# within 1.5x of ffmpeg.
# Last lines: "remux: ratio <r> (target <= 1.5)", then "remux sizes: per-MB spread <s> (target
# <= 1.5), growth <g>, worst ratio to ffmpeg <r> at <n> MB (target <= 1.5)".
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
"$tool" "$input" "$work/ours.webm" >/dev/null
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
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
        times.append(time.perf_counter() - start)
    return min(times)
ours = best([tool, src, f"{work}/ours.webm"])
theirs = best(["ffmpeg", "-v", "error", "-y", "-i", src, "-c", "copy", "-f", "webm",
               f"{work}/theirs.webm"])
print(f"ours {ours:.3f}s, ffmpeg {theirs:.3f}s")
print(f"remux: ratio {ours / theirs:.2f} (target <= 1.5)")
PY

python3 - "$tool" "$cache" "$work" <<'PY'
import os, struct, subprocess, sys, time
tool, cache, work = sys.argv[1:]

def vint(n):
    for w in range(1, 9):
        if n < (1 << (7 * w)) - 1:
            return ((1 << (7 * w)) | n).to_bytes(w, "big") if w < 8 else (b"\x01" + n.to_bytes(7, "big"))
    raise ValueError(n)

def el(id_bytes, body):
    return id_bytes + vint(len(body)) + body

def uint(id_bytes, v):
    return el(id_bytes, v.to_bytes(max(1, (v.bit_length() + 7) // 8), "big"))

TRACKS = 256
def write_input(path, megabytes):
    header = el(b"\x1a\x45\xdf\xa3", uint(b"\x42\x86", 1) + uint(b"\x42\xf7", 1) +
                uint(b"\x42\xf2", 4) + uint(b"\x42\xf3", 8) + el(b"\x42\x82", b"webm") +
                uint(b"\x42\x87", 4) + uint(b"\x42\x85", 2))
    info = el(b"\x15\x49\xa9\x66", uint(b"\x2a\xd7\xb1", 1000000) + el(b"\x4d\x80", b"bench") +
              el(b"\x57\x41", b"bench"))
    entries = b"".join(
        el(b"\xae", uint(b"\xd7", n) + uint(b"\x73\xc5", n) + uint(b"\x83", 1) +
           el(b"\x86", b"V_VP8") + el(b"\xe0", uint(b"\xb0", 64) + uint(b"\xba", 64)))
        for n in range(1, TRACKS + 1))
    tracks = el(b"\x16\x54\xae\x6b", entries)
    payload = bytes(range(200))
    clusters = []
    size = 0
    cluster_index = 0
    target = megabytes * 1000000
    while size < target:
        blocks = b"".join(el(b"\xa3", vint(n) + b"\x00\x00\x80" + payload)
                          for n in range(1, TRACKS + 1))
        cluster = el(b"\x1f\x43\xb6\x75", uint(b"\xe7", cluster_index * 40) + blocks)
        clusters.append(cluster)
        size += len(cluster)
        cluster_index += 1
    with open(path, "wb") as f:
        f.write(header + b"\x18\x53\x80\x67\x01\xff\xff\xff\xff\xff\xff\xff" + info + tracks)
        f.write(b"".join(clusters))

def best(cmd, rounds=3):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
        times.append(time.perf_counter() - start)
    return min(times)

# The repackaging's own time, as the tool reports it: a small input's total is mostly the
# program's start, which says nothing about the cost per MB.
def best_remux(src, rounds=7):
    times = []
    for _ in range(rounds):
        out = subprocess.run([tool, src, f"{work}/ours.webm"], check=True, capture_output=True,
                             text=True).stdout
        times.append(float(out.split()[1]))
    return min(times)

sizes = (2, 8, 32, 128)
per_mb = []
ratios = []
for mb in sizes:
    src = f"{cache}/shape-{mb}mb.mkv"
    if not os.path.exists(src):
        write_input(src, mb)
    real_mb = os.path.getsize(src) / 1e6
    remux = best_remux(src)
    ours = best([tool, src, f"{work}/ours.webm"])
    theirs = best(["ffmpeg", "-v", "quiet", "-y", "-i", src, "-map", "0", "-c", "copy", "-f",
                   "webm", f"{work}/theirs.webm"])
    per_mb.append(remux / real_mb)
    ratios.append(ours / theirs)
    print(f"{mb:4d} MB ({real_mb:.1f}): remux {remux * 1000:.1f} ms ({remux / real_mb * 1000:.3f} "
          f"ms/MB); whole run ours {ours:.3f}s, ffmpeg {theirs:.3f}s, ratio {ours / theirs:.2f}")
    os.remove(f"{work}/ours.webm")
    os.remove(f"{work}/theirs.webm")
# The target is the spread: the slowest time per MB over the fastest, whichever sizes they are, so
# a cost that falls with size is held to the same bound as one that grows. Growth (the largest
# input's time per MB over the smallest's) is printed beside it to show which way it leans. The
# ffmpeg target holds at every size, so the worst size is the one judged.
worst = max(range(len(sizes)), key=lambda i: ratios[i])
print(f"remux sizes: per-MB spread {max(per_mb) / min(per_mb):.2f} (target <= 1.5), growth "
      f"{per_mb[-1] / per_mb[0]:.2f}, worst ratio to ffmpeg {ratios[worst]:.2f} at "
      f"{sizes[worst]} MB (target <= 1.5)")
PY
