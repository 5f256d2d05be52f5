#!/usr/bin/env bash
# A 1,500 s stereo 44.1 kHz MP3 at 320 kbit/s (about 57 MiB, 264,600,000 PCM bytes) decoded to WAV
# the way the audio preview does it (file read, decode in the audio render program, file write)
# against `ffmpeg -i in.mp3 -f wav out.wav` (target: ratio <= 1.2); and a 3-minute MP3 decoded
# through the render program against the same decoding in the bench's own process (target: at
# most 1.3 times as long, warm); and a short sound (a few seconds of speech from espeak-ng, as
# MP3 and as FLAC), whose conversion costs little beside what the render program adds: the
# median of what a run through the program (started ahead, as for every preview after the
# first) takes more than the in-process decode run next to it, the larger of the two kinds
# (target: at most 4 ms). The sounds
# are made once and kept in the build folder. BENCH_BUILD_DIR overrides the build folder
# (default: the bench preset's). Last lines: "audio: ratio <r> (target <= 1.2)", "audio:
# renderer/in-process <r> (target <= 1.3)" and "audio: short sound added <a> ms (target <= 4)".
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common/build.sh"
bench_build bench_audio
tool="$build/bench/audio/bench_audio"
cache="$build/bench/audio/data"
work="$(mktemp -d "${TMPDIR:-/tmp}/vk-audio.XXXXXX")"
trap 'rm -rf "$work"' EXIT

input="$cache/in.mp3"
if [[ ! -s "$input" ]]; then
  mkdir -p "$cache"
  ffmpeg -v error -y -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=1500" \
    -f lavfi -i "anoisesrc=color=pink:sample_rate=44100:duration=1500:amplitude=0.3" \
    -filter_complex "[0:a][1:a]amerge=inputs=2[a]" -map "[a]" -ac 2 -ar 44100 \
    -c:a libmp3lame -b:a 320k "$cache/partial.mp3"
  mv "$cache/partial.mp3" "$input"
fi
echo "input: $(stat -c %s "$input") bytes"
short="$cache/three-minutes.mp3"
if [[ ! -s "$short" ]]; then
  ffmpeg -v error -y -f lavfi -i "anoisesrc=color=pink:sample_rate=44100:duration=180:amplitude=0.3" \
    -ac 2 -ar 44100 -c:a libmp3lame -b:a 192k "$cache/partial.mp3"
  mv "$cache/partial.mp3" "$short"
fi

"$tool" "$input" "$work/ours.wav"
ffmpeg -v error -y -i "$input" -f wav "$work/theirs.wav"
echo "WAV bytes: ours $(stat -c %s "$work/ours.wav"), ffmpeg $(stat -c %s "$work/theirs.wav")"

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
ours = best([tool, src, f"{work}/ours.wav"])
theirs = best(["ffmpeg", "-v", "error", "-y", "-i", src, "-f", "wav", f"{work}/theirs.wav"])
print(f"ours {ours:.3f}s, ffmpeg {theirs:.3f}s")
print(f"audio: ratio {ours / theirs:.2f} (target <= 1.2)")
PY
speech="$cache/speech.wav"
if [[ ! -s "$cache/speech.flac" ]]; then
  espeak-ng -w "$speech" "A short sound, such as a voice message of a few seconds, is what most \
previews of audio play."
  ffmpeg -v error -y -i "$speech" -ar 44100 -ac 2 -c:a libmp3lame -b:a 128k "$cache/partial.mp3"
  mv "$cache/partial.mp3" "$cache/speech.mp3"
  ffmpeg -v error -y -i "$speech" -ar 44100 -ac 2 -c:a flac "$cache/partial.flac"
  mv "$cache/partial.flac" "$cache/speech.flac"
fi

read -r renderer in_process started_for_it < <("$tool" --compare "$short" 5)
echo "three-minute MP3: renderer ${renderer}s, in-process ${in_process}s, renderer started for the conversion ${started_for_it}s"
python3 -c "print(f'audio: renderer/in-process {$renderer / $in_process:.2f} (target <= 1.3)')"
added=()
for kind in mp3 flac; do
  file="$cache/speech.$kind"
  seconds="$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$file")"
  read -r through in_here more < <("$tool" --short "$file" "$kind" 41)
  added+=("$(python3 -c "print(f'{$more * 1000:.2f}')")")
  echo "short ${kind^^} (${seconds%%.*} s): renderer $(python3 -c "print(f'{$through * 1000:.2f}')") ms," \
    "in-process $(python3 -c "print(f'{$in_here * 1000:.2f}')") ms, added ${added[-1]} ms (medians)"
done
python3 -c "print(f'audio: short sound added {max(${added[0]}, ${added[1]}):.1f} ms (target <= 4)')"
