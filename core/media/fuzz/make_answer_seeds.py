#!/usr/bin/env python3
"""Makes the seeds of the answer readers' fuzz targets: the answers the real render programs
write for real files (pictures from ImageMagick, sounds from SoX and FFmpeg, pages of a PDF that
Debian ships, cut to a small page so that its pixels stay under the fuzzers' input length), and
the answers of the stand-in for a program taken over that the tests start.

Usage: make_answer_seeds.py <build folder>  (a build with test hooks, e.g. build/ci)
Writes core/media/fuzz/corpus/{picture,pdf}_answer/ and core/media-av/fuzz/corpus/audio_answer/.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
MEDIA = os.path.join(ROOT, "core/media/fuzz/corpus")
MEDIA_AV = os.path.join(ROOT, "core/media-av/fuzz/corpus")
LONGEST_SEED = 65536  # the fuzzers' -max_len
SPEC_PDF = "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf"


def run(command, **kw):
    subprocess.run(command, check=True, **kw)


def answer_of(program, request, args=(), name=None):
    """What `program` writes for `request` on its standard input (a regular file, as the sealed
    memory file it is handed is), started under `name` when given."""
    with tempfile.TemporaryDirectory() as work:
        started = program
        if name:
            started = os.path.join(work, name)
            shutil.copy(program, started)
        request_file = os.path.join(work, "request")
        with open(request_file, "wb") as f:
            f.write(request)
        with open(request_file, "rb") as stdin:
            done = subprocess.run([started, *args], stdin=stdin, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, env={}, check=False)
        return done.stdout


def keep(folder, name, data):
    if len(data) > LONGEST_SEED:
        sys.exit(f"{name}: {len(data)} bytes, over the fuzzers' input length")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)
    print(f"{os.path.relpath(folder, ROOT)}/{name}: {len(data)} bytes")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def picture_seeds(build, work):
    program = os.path.join(build, "render/vornakite-picture-render")
    folder = os.path.join(MEDIA, "picture_answer")
    pictures = {
        # A thumbnail only (the picture fits the main target), as JPEG.
        "plasma.jpg": ["-size", "480x360", "plasma:fractal"],
        # Both renditions of a long strip, as PNG (alpha); the main one is 1,600 pixels wide.
        "strip.png": ["-size", "1700x40", "gradient:#ff000080-#0000ffff"],
        # No rendition for either target.
        "small.gif": ["-size", "100x80", "pattern:checkerboard"],
        "grey.tif": ["-size", "400x300", "gradient:white-black", "-colorspace", "Gray"],
    }
    for name, made in pictures.items():
        path = os.path.join(work, name)
        run(["convert", *made, path])
    path = os.path.join(work, "cut.png")
    shutil.copy(os.path.join(work, "strip.png"), path)
    with open(path, "r+b") as f:
        f.truncate(os.path.getsize(path) // 2)
    pictures["cut.png"] = None
    for name in pictures:
        vault_path = ("/" + name).encode()
        # Both targets, as the preview asks (the seed's first byte 0 picks both).
        head = struct.pack("<5I", 0x51504B56, len(vault_path), 2, 1600, 320)
        answer = answer_of(program, head + vault_path + read(os.path.join(work, name)))
        keep(folder, name.replace(".", "-"), b"\0" + answer)
    crafted = os.path.join(build, "render/vk_crafted_failure_program")
    keep(folder, "crafted-failure",
         b"\0" + answer_of(crafted, b"", name="vornakite-picture-render"))


def pdf_seeds(build, work):
    program = os.path.join(build, "render/vornakite-pdf-render")
    folder = os.path.join(MEDIA, "pdf_answer")
    # Two pages of the manual cut to 20 x 10 points: 160 x 80 pixels at 8 pixels per point.
    small = os.path.join(work, "small.pdf")
    run(["pdftocairo", "-pdf", "-f", "1", "-l", "2", "-paperw", "20", "-paperh", "10", "-noshrink",
         "-nocenter", SPEC_PDF, small])
    document = read(small)
    for page in (0, 1, 3):
        answer = answer_of(program, document, [str(page)])
        keep(folder, f"small-page{page}", bytes([page]) + answer)
    # The head of an A4-sized page of the manual, and the start of its pixels.
    whole = answer_of(program, read(SPEC_PDF), ["0"])
    keep(folder, "manual-page0-start", b"\0" + whole[:4096])
    keep(folder, "damaged", b"\0" + answer_of(program, document[: len(document) // 3], ["0"]))
    crafted = os.path.join(build, "render/vk_crafted_failure_program")
    keep(folder, "crafted-failure", b"\0" + answer_of(crafted, b"", name="vornakite-pdf-render"))


def audio_seeds(build, work):
    program = os.path.join(build, "render/vornakite-audio-render")
    folder = os.path.join(MEDIA_AV, "audio_answer")
    ffmpeg = ["ffmpeg", "-nostdin", "-v", "error", "-y"]
    sounds = {
        "tone.wav": (["sox", "-n", "-r", "8000", "-c", "1", "-b", "16", "{out}", "synth", "0.1",
                      "sine", "440"], "wav"),
        "stereo.flac": (["sox", "-n", "-r", "22050", "-c", "2", "-b", "16", "{out}", "synth",
                         "0.2", "sine", "300", "sine", "500"], "flac"),
        "tone.mp3": (ffmpeg + ["-f", "lavfi", "-i", "sine=frequency=330:sample_rate=16000:"
                               "duration=0.3", "-c:a", "libmp3lame", "{out}"], "mp3"),
        "noise.ogg": (ffmpeg + ["-f", "lavfi", "-i", "anoisesrc=sample_rate=8000:duration=0.5",
                                "-c:a", "libvorbis", "{out}"], "ogg"),
        "tone.m4a": (ffmpeg + ["-f", "lavfi", "-i", "sine=duration=0.2", "-c:a", "aac", "{out}"],
                     "m4a"),
    }
    for name, (command, hint) in sounds.items():
        path = os.path.join(work, name)
        run([path if part == "{out}" else part for part in command])
        head = struct.pack("<2I", 0x51414B56, len(hint))
        answer = answer_of(program, head + hint.encode() + read(path))
        keep(folder, name.replace(".", "-"), answer)
    crafted = os.path.join(build, "render/vk_crafted_failure_program")
    for name, options in {
        "crafted-failure": [],
        "crafted-channels": ["--text=audio declares 40 channels"],
        "crafted-corrupt": ["--text=no decodable audio frames found (7 corrupt packets)", "--kind=1"],
    }.items():
        keep(folder, name, answer_of(crafted, b"", options, name="vornakite-audio-render"))
    # A start that claims the whole limit, then a failure with no text: 64 bytes.
    start = struct.pack("<6IQ", 0x41414B56, 6, 0, 44100, 2, 0, 268435456)
    failure = struct.pack("<6IQ", 0x41414B56, 1, 0, 0, 0, 0, 0)
    keep(folder, "claim-then-failure", start + failure)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory() as work:
        picture_seeds(build, work)
        pdf_seeds(build, work)
        audio_seeds(build, work)


if __name__ == "__main__":
    main()
