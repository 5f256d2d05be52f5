#!/usr/bin/env bash
# Time from a lock to the locked start shown: vornakite-app (lock_app sent by the page -> the
# unlocking page's form in the new web process that the lock loads) against a first page load of
# the least WebKitGTK program (exec -> load finished), alternating, under the display rig. Prints
# both medians, the ratio and its target.
#
#   bench/startup/lock.sh [runs] [vornakite-app] [bench_minimal_webview] [page folder]
# (by default the bench build's programs and interface)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
runs="${1:-7}"
if [[ $# -ge 4 ]]; then
  app="$2"; minimal="$3"; page="$4"
else
  cmake --preset bench -S "$root" >/dev/null
  cmake --build "$root/build/bench" -j 6 --target vornakite-app bench_minimal_webview >/dev/null
  app="$root/build/bench/app/vornakite-app"
  minimal="$root/build/bench/bench/startup/bench_minimal_webview"
  page="$root/build/bench/ui-dist"
fi
work="$(mktemp -d "${TMPDIR:-/tmp}/vk-bench-lock.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home-app" "$work/home-minimal" "$work/chip"
drive="$here/drive.py"
{
  echo "set -euo pipefail"
  # Unmeasured starts settle the chip state, the caches and the desktop session.
  echo "python3 '$drive' minimal '$minimal' '$page' '$work/home-minimal' >/dev/null"
  echo "python3 '$drive' lock '$app' '$work/home-app' >/dev/null"
  echo "for i in \$(seq 1 $runs); do"
  echo "  python3 '$drive' lock '$app' '$work/home-app' >>'$work/lock'"
  echo "  python3 '$drive' minimal '$minimal' '$page' '$work/home-minimal' >>'$work/minimal'"
  echo "done"
} >"$work/runs.sh"
"$root/tests/display/rig.sh" --tpm-state "$work/chip" -- bash "$work/runs.sh" >"$work/log" 2>&1 || {
  cat "$work/log" >&2; exit 1; }
python3 - "$work" "$here" <<'PY'
import json, pathlib, statistics, sys
work = pathlib.Path(sys.argv[1])
lock = [json.loads(x) for x in (work / "lock").read_text().splitlines() if x.strip()]
minimal = [json.loads(x) for x in (work / "minimal").read_text().splitlines() if x.strip()]
a = statistics.median(r["seconds"] for r in lock)
loaded = statistics.median(r["loaded"] for r in lock)
m = statistics.median(r["seconds"] for r in minimal)
target = 1.15
ratio = a / m
print(f"lock -> locked start shown {a * 1000:.0f} ms (load finished {loaded * 1000:.0f} ms), "
      f"first page of the minimal WebKitGTK {m * 1000:.0f} ms (medians of {len(lock)}), "
      f"ratio {ratio:.2f}, target <= {target:.2f} {'met' if ratio <= target else 'MISSED'}")
print(f"      lock runs:    {' '.join(str(round(r['seconds'] * 1000)) for r in lock)}")
print(f"      minimal runs: {' '.join(str(round(r['seconds'] * 1000)) for r in minimal)}")
# The steps after the lock (ms after lock_app was sent; first of each per run).
sys.path.insert(0, sys.argv[2])
from trace_steps import print_steps
print_steps("steps after the lock (ms after lock_app was sent, median, runs):", lock)
sys.exit(0 if ratio <= target else 1)
PY
