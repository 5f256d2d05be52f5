#!/usr/bin/env bash
# ML-KEM-1024 and ML-DSA-87 key generation: the toolkit (bench preset, Release) against
# @noble/post-quantum on Node in the same run; prints both rates and their ratio (target >= 5).
# BENCH_BUILD_DIR overrides the build folder (default: the bench preset's).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
vectors="$root/tests/vectors/pq"
build="${BENCH_BUILD_DIR:-$root/build/bench}"
if [[ -n "${BENCH_BUILD_DIR:-}" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORNAKITE_TESTS=OFF \
    -DVORNAKITE_BENCH=ON -DVORNAKITE_COMPONENTS="memory;crypto;bench" >/dev/null
else
  cmake --preset bench -S "$root" >/dev/null
fi
cmake --build "$build" --target bench_pq >/dev/null
if [[ ! -d "$vectors/node_modules/@noble/post-quantum" ]]; then
  (cd "$vectors" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi
out="$(mktemp /tmp/vk-pq-bench.XXXXXX.json)"
trap 'rm -f "$out"' EXIT
"$build/bench/pq/bench_pq" --benchmark_filter='KeyGen$' --benchmark_min_time=2 \
  --benchmark_format=json >"$out"
noble="$(node "$root/bench/pq/noble_keygen.mjs" "$vectors")"
python3 - "$out" "$noble" <<'PY'
import json, sys
runs = {b["name"]: b["keygen/s"] for b in json.load(open(sys.argv[1]))["benchmarks"]}
noble = json.loads(sys.argv[2])
for name, ours, theirs in (("ML-KEM-1024", runs["BM_MlKem1024KeyGen"], noble["mlkem1024"]),
                           ("ML-DSA-87", runs["BM_MlDsa87KeyGen"], noble["mldsa87"])):
    print(f"{name} keygen: toolkit {ours:,.0f}/s, noble {theirs:,.0f}/s, ratio {ours / theirs:.1f}x"
          " (target >= 5x)")
PY
