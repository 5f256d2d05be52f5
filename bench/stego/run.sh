#!/usr/bin/env bash
# Builds the benchmark (bench preset) and prints, for the 12- and 4.4-megapixel pictures, the save,
# extraction and output-size ratios against the landed libspng reference, with their targets.
# Pass Google Benchmark flags through, e.g. --benchmark_repetitions=3 for medians.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cmake --preset bench -S "$root" >/dev/null
cmake --build "$root/build/bench" --target bench_stego -j 6 >/dev/null
"$root/build/bench/bench/stego/bench_stego" --benchmark_filter='BM_(Reference|Save|Extract)' --benchmark_color=false "$@" |
  sed "s/\x1b\[[0-9;]*m//g" |
  grep -E 'target'
