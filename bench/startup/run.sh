#!/usr/bin/env bash
# Time to the first page: vornakite-app (bench build, exec -> its automation line "- loaded",
# which it prints once the page has loaded in the shown window) against the least WebKitGTK
# program serving the same page from a custom scheme (exec -> load finished), the floor of this
# architecture. Both run under the display rig, alternating, seven pairs with a warm chip state
# (one rig, its software TPM used before) and seven with a fresh one (a new rig and an empty
# chip state for every pair). Prints both medians, both ratios and their targets; the memory (PSS)
# of both programs' whole process trees after the first page, with its ratio and target; and the
# trace of vornakite-app's start-up steps, which its test build writes when asked.
#
# A second vornakite-app (the bench build of another commit) runs beside them in the same rigs and
# turns, so that both programs' figures and traces come from one run on the same machine load.
#
#   bench/startup/run.sh [pairs] [other vornakite-app]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
pairs="${1:-7}"
other="${2:-}"

cmake --preset bench -S "$root" >/dev/null
cmake --build "$root/build/bench" -j 6 --target vornakite-app bench_minimal_webview >/dev/null
app="$root/build/bench/app/vornakite-app"
minimal="$root/build/bench/bench/startup/bench_minimal_webview"
# The page the program embeds: the interface built into the bench preset's folder.
page="$root/build/bench/ui-dist"

work="$(mktemp -d "${TMPDIR:-/tmp}/vk-bench-startup.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home-app" "$work/home-minimal" "$work/home-other" "$work/warm-chip"
rig="$root/tests/display/rig.sh"
drive="$here/drive.py"

# One pair in the current rig; the order alternates so that neither program always goes first.
pair_script() {
  cat <<SH
set -euo pipefail
run_app() { python3 "$drive" app "$app" "$work/home-app" >>"\$1.app"; }
run_minimal() { python3 "$drive" minimal "$minimal" "$page" "$work/home-minimal" >>"\$1.minimal"; }
run_other() { [[ -z "$other" ]] || python3 "$drive" app "$other" "$work/home-other" >>"\$1.other"; }
SH
}

# Warm: one rig; a first unmeasured start of each program settles the chip state and the caches.
{
  pair_script
  cat <<SH
python3 "$drive" minimal "$minimal" "$page" "$work/home-minimal" >/dev/null
python3 "$drive" app "$app" "$work/home-app" >/dev/null
[[ -z "$other" ]] || python3 "$drive" app "$other" "$work/home-other" >/dev/null
for i in \$(seq 1 $pairs); do
  if ((i % 2)); then run_app "$work/warm"; run_minimal "$work/warm"; run_other "$work/warm";
  else run_other "$work/warm"; run_minimal "$work/warm"; run_app "$work/warm"; fi
done
SH
} >"$work/warm.sh"
"$rig" --tpm-state "$work/warm-chip" -- bash "$work/warm.sh" >"$work/warm.log" 2>&1 || {
  cat "$work/warm.log" >&2; exit 1; }

# Fresh: every pair in a new rig with an empty chip state. An unmeasured start of the minimal
# program (it does not touch the chip) first settles the new desktop session.
for i in $(seq 1 "$pairs"); do
  mkdir -p "$work/fresh-chip-$i"
  {
    pair_script
    echo "python3 \"$drive\" minimal \"$minimal\" \"$page\" \"$work/home-minimal\" >/dev/null"
    if ((i % 2)); then
      echo "run_app \"$work/fresh\"; run_minimal \"$work/fresh\""
    else
      echo "run_minimal \"$work/fresh\"; run_app \"$work/fresh\""
    fi
  } >"$work/fresh-$i.sh"
  "$rig" --tpm-state "$work/fresh-chip-$i" -- bash "$work/fresh-$i.sh" >"$work/fresh.log" 2>&1 || {
    cat "$work/fresh.log" >&2; exit 1; }
  # The other program needs a chip state as fresh as the first one's: a rig of its own, right after.
  if [[ -n "$other" ]]; then
    mkdir -p "$work/fresh-other-chip-$i"
    {
      pair_script
      echo "python3 \"$drive\" minimal \"$minimal\" \"$page\" \"$work/home-minimal\" >/dev/null"
      echo "run_other \"$work/fresh\""
    } >"$work/fresh-other-$i.sh"
    "$rig" --tpm-state "$work/fresh-other-chip-$i" -- bash "$work/fresh-other-$i.sh" \
      >"$work/fresh.log" 2>&1 || { cat "$work/fresh.log" >&2; exit 1; }
  fi
done

echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$work" "$here" <<'PY'
import json, pathlib, statistics, sys
sys.path.insert(0, sys.argv[2])
from trace_steps import print_steps
work = pathlib.Path(sys.argv[1])
targets = {"warm": 1.0, "fresh": 1.05}
memory_target = 1.05
failed = False
runs = {}
read = lambda path: [json.loads(x) for x in path.read_text().splitlines() if x.strip()] \
    if path.exists() else []
for state in ("warm", "fresh"):
    app = read(work / f"{state}.app")
    minimal = read(work / f"{state}.minimal")
    other = read(work / f"{state}.other")
    runs[state] = (app, minimal, other)
    a = statistics.median(r["seconds"] for r in app)
    m = statistics.median(r["seconds"] for r in minimal)
    ratio = a / m
    ok = ratio <= targets[state]
    failed |= not ok
    print(f"{state:5} chip: vornakite-app {a * 1000:6.0f} ms, minimal WebKitGTK {m * 1000:6.0f} ms "
          f"(medians of {len(app)}), ratio {ratio:.2f}, target <= {targets[state]:.2f} "
          f"{'met' if ok else 'MISSED'}")
    print(f"      app runs:     {' '.join(str(round(r['seconds'] * 1000)) for r in app)}")
    print(f"      minimal runs: {' '.join(str(round(r['seconds'] * 1000)) for r in minimal)}")
    if other:
        o = statistics.median(r["seconds"] for r in other)
        print(f"      other vornakite-app {o * 1000:.0f} ms, ratio {o / m:.2f}; "
              f"runs: {' '.join(str(round(r['seconds'] * 1000)) for r in other)}")

# Memory after the first page: PSS of each program's whole process tree, from the same runs.
app = runs["warm"][0] + runs["fresh"][0]
minimal = runs["warm"][1] + runs["fresh"][1]
other = runs["warm"][2] + runs["fresh"][2]
total = lambda r: sum(r["pss_kib"].values())
a = statistics.median(total(r) for r in app)
m = statistics.median(total(r) for r in minimal)
ratio = a / m
ok = ratio <= memory_target
failed |= not ok
print(f"memory after the first page (PSS of the process tree): vornakite-app {a / 1024:.1f} MiB, "
      f"minimal WebKitGTK {m / 1024:.1f} MiB (medians of {len(app)}), ratio {ratio:.2f}, "
      f"target <= {memory_target:.2f} {'met' if ok else 'MISSED'}")
if other:
    o = statistics.median(total(r) for r in other)
    print(f"      other vornakite-app {o / 1024:.1f} MiB, ratio {o / m:.2f}")
for label, group in (("vornakite-app", app), ("minimal", minimal), ("other", other)):
    if not group:
        continue
    names = sorted({n for r in group for n in r["pss_kib"]})
    parts = ", ".join(
        f"{n} {statistics.median(r['pss_kib'].get(n, 0) for r in group) / 1024:.1f}" for n in names)
    print(f"      {label} by process (MiB, medians): {parts}")

# The start-up steps of both programs: milliseconds after exec, medians over the runs.
for state, index, label in (("warm", 0, "vornakite-app"), ("warm", 2, "other vornakite-app"),
                            ("warm", 1, "minimal WebKitGTK"), ("fresh", 0, "vornakite-app"),
                            ("fresh", 2, "other vornakite-app"), ("fresh", 1, "minimal WebKitGTK")):
    print_steps(f"{state} chip, start-up steps of {label} (ms after exec, median, runs):",
                runs[state][index])
sys.exit(1 if failed else 0)
PY
