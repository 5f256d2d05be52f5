#!/usr/bin/env python3
"""Starts one program and prints one JSON line: the seconds from exec to its line "- loaded", the
memory (PSS) of its whole process tree after that first page, and for vornakite-app the trace of
its start-up steps (seconds after exec).

  drive.py app <vornakite-app> <home>
  drive.py minimal <bench_minimal_webview> <page folder> <home>
  drive.py lock <vornakite-app> <home>   (seconds from lock_app to the locked start shown)

Runs inside the display rig (tests/display/rig.sh), which provides the display, the session bus
and the software TPM behind its broker.
"""
import json
import os
import select
import subprocess
import sys
import tempfile
import time

# The page has loaded when the line arrives; what the engine still allocates for it right after
# (the first paint, the page's own start) belongs to the first page too.
SETTLE_SECONDS = 1.0


def children_of():
    tree = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The name may hold blanks and parentheses: the fields follow the last ")".
        fields = stat[stat.rfind(")") + 2:].split()
        tree.setdefault(int(fields[1]), []).append(int(entry))
    return tree


def tree_memory(root):
    """PSS in KiB of `root` and every process below it, by process name."""
    tree = children_of()
    pending, seen = [root], []
    while pending:
        pid = pending.pop()
        seen.append(pid)
        pending.extend(tree.get(pid, []))
    memory = {}
    for pid in seen:
        try:
            with open(f"/proc/{pid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/smaps_rollup") as f:
                pss = next(int(line.split()[1]) for line in f if line.startswith("Pss:"))
        except (OSError, StopIteration):
            continue
        memory[name] = memory.get(name, 0) + pss
    return memory


def read_trace(path, started):
    steps = []
    with open(path, "rb") as f:
        for line in f.read().decode("utf-8", "replace").splitlines():
            if line.startswith("vk-trace "):
                _, stamp, step = line.split(" ", 2)
                steps.append([round(float(stamp) - started, 4), step])
    return steps


def measure(argv, env, on_loaded):
    errors = tempfile.TemporaryFile()
    started = time.monotonic()
    child = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=errors)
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
    memory = {}
    if loaded is not None:
        time.sleep(SETTLE_SECONDS)
        memory = tree_memory(child.pid)
    on_loaded(child)
    try:
        child.wait(timeout=15)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()
    if loaded is None:
        sys.exit("drive: %s never reported a loaded page" % argv[0])
    errors.flush()
    trace = read_trace(f"/proc/self/fd/{errors.fileno()}", started)
    return {"seconds": round(loaded, 4), "pss_kib": memory, "trace": trace}


def read_until(child, buffer, wanted, deadline):
    """Reads the child's output until a line starting with `wanted`; returns (time, rest)."""
    while time.monotonic() < deadline:
        lines = buffer.split(b"\n")
        for index, line in enumerate(lines[:-1]):
            if line.startswith(wanted):
                return time.monotonic(), b"\n".join(lines[index + 1:])
        buffer = lines[-1]
        ready, _, _ = select.select([child.stdout], [], [], 1)
        if ready:
            chunk = os.read(child.stdout.fileno(), 4096)
            if not chunk:
                break
            buffer += chunk
    sys.exit("drive: no line %r" % wanted)


# The locked start is shown once the new page has drawn the page its route guard chose (the
# unlocking page, or set-up where no PIN was set): looked for at every frame in the page.
PAGE_SHOWN = ("await new Promise((done) => { const look = () => "
              "document.querySelector('main[data-page]') ? done() : "
              "requestAnimationFrame(look); look(); }); return true;")


def measure_lock(program, env):
    """Seconds from lock_app sent by the page to the locked start shown in the new page, and the
    trace of the steps after the lock (seconds after lock_app was sent)."""
    errors = tempfile.TemporaryFile()
    child = subprocess.Popen([program], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=errors)
    deadline = time.monotonic() + 120
    _, rest = read_until(child, b"", b"- loaded", deadline)
    # The interface has started and asked for its route before the lock.
    child.stdin.write(b"1 js " + PAGE_SHOWN.encode() + b"\n")
    child.stdin.flush()
    _, rest = read_until(child, rest, b"1 ", deadline)
    time.sleep(SETTLE_SECONDS)
    started = time.monotonic()
    child.stdin.write(b"2 js window.__VORNAKITE__.invoke('lock_app', {}); return null;\n")
    child.stdin.flush()
    loaded, rest = read_until(child, rest, b"- loaded vornakite://localhost/unlock", deadline)
    child.stdin.write(b"3 js " + PAGE_SHOWN.encode() + b"\n")
    child.stdin.flush()
    shown, rest = read_until(child, rest, b"3 ok", deadline)
    child.stdin.write(b"4 close\n")
    child.stdin.flush()
    try:
        child.wait(timeout=15)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()
    errors.flush()
    trace = [step for step in read_trace(f"/proc/self/fd/{errors.fileno()}", started)
             if step[0] >= 0]
    return {"seconds": round(shown - started, 4), "loaded": round(loaded - started, 4),
            "trace": trace}


def main():
    kind = sys.argv[1]
    env = dict(os.environ)
    if kind == "lock":
        program, home = sys.argv[2], sys.argv[3]
        env.update(HOME=home, VORNAKITE_TEST_AUTOMATION="1", VORNAKITE_TEST_UNLOCKED="1",
                   VORNAKITE_TEST_STARTUP_TRACE="1")
        # A language chosen before: the interface shows its pages, not the first-run choice.
        os.makedirs(os.path.join(home, ".vornakite"), exist_ok=True)
        with open(os.path.join(home, ".vornakite", "locale"), "w") as f:
            f.write("en")
        print(json.dumps(measure_lock(program, env)))
        return
    if kind == "app":
        program, home = sys.argv[2], sys.argv[3]
        env.update(HOME=home, VORNAKITE_TEST_AUTOMATION="1", VORNAKITE_TEST_STARTUP_TRACE="1")

        def close(child):
            # A locked program ends at once when its window is closed.
            try:
                child.stdin.write(b"1 close\n")
                child.stdin.flush()
            except BrokenPipeError:
                pass

        result = measure([program], env, close)
    else:
        program, folder, home = sys.argv[2], sys.argv[3], sys.argv[4]
        env.update(HOME=home, VORNAKITE_TEST_STARTUP_TRACE="1")
        def close(child):
            child.stdin.close()

        result = measure([program, folder], env, close)
    print(json.dumps(result))


main()
