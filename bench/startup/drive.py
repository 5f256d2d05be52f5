#!/usr/bin/env python3
"""Starts one program and prints the seconds from exec to its line "- loaded".

  drive.py app <vornakite-app> <home>
  drive.py minimal <bench_minimal_webview> <page folder> <home>

Runs inside the display rig (tests/display/rig.sh), which provides the display, the session bus
and the software TPM behind its broker.
"""
import os
import select
import subprocess
import sys
import time


def measure(argv, env, on_loaded):
    started = time.monotonic()
    child = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
    loaded = None
    buffer = b""
    deadline = started + 60
    while loaded is None and time.monotonic() < deadline:
        ready, _, _ = select.select([child.stdout], [], [], 1)
        if not ready:
            if child.poll() is not None:
                break
            continue
        chunk = os.read(child.stdout.fileno(), 4096)
        if not chunk:
            break
        buffer += chunk
        for line in buffer.split(b"\n")[:-1]:
            if line.startswith(b"- loaded"):
                loaded = time.monotonic() - started
                break
        buffer = buffer[buffer.rfind(b"\n") + 1:]
    on_loaded(child)
    try:
        child.wait(timeout=15)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()
    if loaded is None:
        sys.exit("drive: %s never reported a loaded page" % argv[0])
    return loaded


def main():
    kind = sys.argv[1]
    env = dict(os.environ)
    if kind == "app":
        program, home = sys.argv[2], sys.argv[3]
        env.update(HOME=home, VORNAKITE_TEST_AUTOMATION="1")

        def close(child):
            # A locked program ends at once when its window is closed.
            try:
                child.stdin.write(b"1 close\n")
                child.stdin.flush()
            except BrokenPipeError:
                pass

        seconds = measure([program], env, close)
    else:
        program, folder, home = sys.argv[2], sys.argv[3], sys.argv[4]
        env.update(HOME=home)
        seconds = measure([program, folder], env, lambda child: None)
    print("%.4f" % seconds)


main()
