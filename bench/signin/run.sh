#!/usr/bin/env bash
# Builds the benchmark (bench preset) and prints, for a photo-like 12-megapixel picture, one
# prepare's picture work over one plain libspng decode (target <= 3) and creation's picture work
# over one libspng decode plus encode (target <= 1.6), each from the median of three runs.
# Pass further Google Benchmark flags through.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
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
