#!/usr/bin/env bash
# Builds the benchmark (bench preset) and prints wrapper time / command time.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cmake --preset bench -S "$root" >/dev/null
cmake --build "$root/build/bench" --target bench_argon2id >/dev/null
"$root/build/bench/bench/argon2id/bench_argon2id" --benchmark_format=json >/tmp/vk-argon2id.json
python3 - <<'PY'
import json
runs = {b["name"].split("/")[0]: b["real_time"] for b in json.load(open("/tmp/vk-argon2id.json"))["benchmarks"]}
w, c = runs["BM_Wrapper"], runs["BM_Argon2Command"]
print(f"wrapper {w:.0f} ms, argon2 command {c:.0f} ms, ratio {w / c:.3f} (target <= 1.05)")
PY
