#!/bin/sh
# The network helper's first answer: the time from starting vornakite-net-helper to the end of
# its hello reply, as the program's client waits for it, over many starts (median and spread).
#   bench/helper_hello/run.sh [HELPER] [STARTS] [-- helper options]
# HELPER defaults to the ci build's; run it as the user to measure for (setpriv for a plain one).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
helper=${1:-$here/../../build/ci/helper/vornakite-net-helper}
starts=${2:-200}
[ $# -gt 2 ] && shift 2 || set --
[ "${1:-}" = "--" ] && shift
exec python3 - "$helper" "$starts" "$@" <<'PY'
import os, statistics, struct, subprocess, sys, time
helper, starts, options = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
body = b'{"action":"hello"}'
frame = b'VK\x02\x01' + struct.pack('<II', 1, len(body)) + body
env = {'XDG_CONFIG_HOME': '/nonexistent', 'HOME': '/nonexistent'}

def read_exact(fd, n):
    out = b''
    while len(out) < n:
        chunk = os.read(fd, n - len(out))
        if not chunk:
            raise SystemExit('the helper ended before its hello reply')
        out += chunk
    return out

times = []
for _ in range(starts):
    start = time.perf_counter()
    p = subprocess.Popen([helper] + options, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, env=env)
    p.stdin.write(frame)
    p.stdin.flush()
    header = read_exact(p.stdout.fileno(), 12)
    reply = read_exact(p.stdout.fileno(), struct.unpack('<I', header[8:12])[0])
    times.append((time.perf_counter() - start) * 1000)
    if b'"success":true' not in reply:
        raise SystemExit('hello failed: ' + reply.decode())
    p.stdin.close()
    p.wait()
times.sort()
print(f'{helper} {" ".join(options)}: {starts} starts, hello after median {statistics.median(times):.2f} ms '
      f'(p10 {times[len(times) // 10]:.2f}, p90 {times[len(times) * 9 // 10]:.2f})')
PY
