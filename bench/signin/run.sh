#!/usr/bin/env bash
# Builds the benchmark (bench preset) and prints, for a photo-like 12-megapixel picture, one
# prepare's picture work over one plain libspng decode (target <= 3) and creation's picture work
# over one libspng decode plus encode (target <= 1.6), each from the median of three runs.
# Pass further Google Benchmark flags through.
#
# run.sh --step [rounds]: the password step instead, from the password's Enter to the dashboard's
# first answer through the dispatcher (bench_signin_step, on the login-picture rig), beside its
# floor measured in the same run (the Argon2id at the payload's costs, one extraction, one save):
# the medians, their ratio (target <= 1.5) and the traced stages of the last round. The rig needs
# the test support, so this builds in a bench build with the tests on, build/bench-tests (or the
# configured folder VK_BENCH_BUILD).
#
# run.sh --window [rounds]: the same step in the real window (window.mjs under the display rig:
# the bench build with the tests on, a software TPM, the interface's own sign-in page, a
# 12-megapixel PNG from ImageMagick, Enter pressed through XTest), from Enter to the dashboard,
# beside its floor measured in the same run by bench_signin_floor (the derivation at the payload's
# costs, one extraction, one save, each on their own), and the PIN check from the pad's Unlock to
# the start page beside the PIN's derivation on its own; the traced stages; the derivation's memory
# (size, resident, huge pages), the CPU and run-queue wait of the program and its web process, and
# the kernel's huge-page fault, compaction and direct-reclaim counters while each step ran; the
# time from the step's start to its derivation's (the picture opened) of each round. Ends with the
# step's ratio to its floor and the window's derivation over the floor's.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
if [[ "${1:-}" == "--window" ]]; then
  rounds="${2:-3}"
  build="${VK_BENCH_BUILD:-$root/build/bench-tests}"
  if [[ -z "${VK_BENCH_BUILD:-}" ]]; then
    cmake --preset bench -S "$root" -B "$build" -DVORNAKITE_TESTS=ON >/dev/null
  fi
  cmake --build "$build" -j 6 \
    --target vornakite-app vornakite-net-helper vk-key-press bench_signin_floor >/dev/null
  out="$(mktemp -d)"
  trap 'rm -rf "$out"' EXIT
  echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
  VK_SIGNIN_ROUNDS="$rounds" VK_SIGNIN_RESULTS="$out/results.json" \
    "$root/tests/display/rig.sh" -- node "$root/bench/signin/window.mjs" \
    "$build/app/vornakite-app" "$build/tests/e2e/vk-key-press" \
    "$build/bench/signin/bench_signin_floor" >"$out/log" 2>"$out/trace" || {
    cat "$out/log" >&2; grep -v '^vk-trace' "$out/trace" | tail -40 >&2; exit 1; }
  echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
  python3 "$root/bench/signin/window_report.py" "$out/results.json" "$out/trace"
  exit 0
fi
if [[ "${1:-}" == "--step" ]]; then
  rounds="${2:-3}"
  build="${VK_BENCH_BUILD:-$root/build/bench-tests}"
  if [[ -z "${VK_BENCH_BUILD:-}" ]]; then
    cmake --preset bench -S "$root" -B "$build" -DVORNAKITE_TESTS=ON >/dev/null
  fi
  cmake --build "$build" --target bench_signin_step vornakite-net-helper -j 3 >/dev/null
  out="$(mktemp -d)"
  trap 'rm -rf "$out"' EXIT
  VK_SIGNIN_ROUNDS="$rounds" VORNAKITE_TEST_STARTUP_TRACE=1 \
    "$build/bench/signin/bench_signin_step" >"$out/rounds" 2>"$out/trace" || {
    cat "$out/rounds" "$out/trace" >&2; exit 1; }
  python3 - "$out" <<'PY'
import pathlib, statistics, sys
out = pathlib.Path(sys.argv[1])
rows = []
for line in (out / "rounds").read_text().splitlines():
    f = line.split()
    if f and f[0] == "round":
        rows.append({f[i]: float(f[i + 1]) for i in range(2, len(f), 2)})
med = {k: statistics.median(r[k] for r in rows) for k in rows[0]}
print(f"password step {med['step']:.2f} s (median of {len(rows)}), floor {med['floor']:.2f} s "
      f"(Argon2id {med['derivation']:.2f} s, extraction {med['extraction']:.2f} s, "
      f"save {med['save']:.2f} s): {med['step'] / med['floor']:.2f}x (target <= 1.5)")
# The last round's stages, from the prepare's start to the dashboard's first answer.
stamps = []
for line in (out / "trace").read_text().splitlines():
    parts = line.split(" ", 2)
    if len(parts) == 3 and parts[0] == "vk-trace" and parts[2].startswith("sign-in "):
        stamps.append((float(parts[1]), parts[2][len("sign-in "):]))
starts = [i for i, (_, s) in enumerate(stamps) if s == "prepare started"]
if starts:
    last = stamps[starts[-1]:]
    t0 = prev = last[0][0]
    print("stages of the last round (seconds from the prepare's start, and since the stamp before):")
    for t, stage in last:
        print(f"  {t - t0:7.3f}  +{t - prev:6.3f}  {stage}")
        prev = t
PY
  exit 0
fi
cmake --preset bench -S "$root" >/dev/null
cmake --build "$root/build/bench" --target bench_signin -j 3 >/dev/null
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
"$root/build/bench/bench/signin/bench_signin" --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true --benchmark_format=json "$@" >"$out"
python3 - "$out" <<'PY'
import json, sys
med = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        med[b["run_name"].split("/")[0]] = b["real_time"]
d, de = med["BM_ReferenceDecode"], med["BM_ReferenceDecodeEncode"]
p, c = med["BM_PreparePictureWork"], med["BM_CreationPictureWork"]
print(f"libspng decode {d:.0f} ms, decode + encode {de:.0f} ms")
print(f"prepare picture work {p:.0f} ms: {p / d:.2f}x one decode (target <= 3)")
print(f"creation picture work {c:.0f} ms: {c / de:.2f}x one decode + encode (target <= 1.6)")
PY
