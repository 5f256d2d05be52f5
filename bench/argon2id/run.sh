#!/usr/bin/env bash
# Builds the benchmark (bench preset) and times Argon2id at 1 GiB x 8 passes x 4 lanes: our
# argon2id_derive, libargon2 through its C interface, Debian's `argon2` command, and the npm
# `argon2` package (node/anchor.mjs, its own lockfile), each three times, the median kept.
# Prints our time over the command's. `run.sh --all` adds 256 MiB and 2 GiB and each variant.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
all=0
[[ "${1:-}" == "--all" ]] && all=1

cmake --preset bench -S "$root" >/dev/null
cmake --build "$root/build/bench" --target bench_argon2id >/dev/null
(cd "$here/node" && npm ci --no-audit --no-fund --silent >/dev/null)

if ((all)); then
  sizes="256|1024|2048"
  filter="^BM_(Ours|Libargon2|Argon2Command|Variant/[a-z0-9]+)/MiB:($sizes)/"
else
  sizes="1024"
  filter="^BM_(Ours|Libargon2|Argon2Command)/MiB:($sizes)/"
fi
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
"$root/build/bench/bench/argon2id/bench_argon2id" --benchmark_filter="$filter" \
  --benchmark_format=json >"$out/bench.json"
for mib in ${sizes//|/ }; do
  node "$here/node/anchor.mjs" $((mib * 1024)) 8 4 3 >"$out/node-$mib.json"
done

python3 - "$out" "$all" <<'PY'
import json, sys, pathlib
out, show_all = pathlib.Path(sys.argv[1]), sys.argv[2] == "1"
med = {}
for b in json.load(open(out / "bench.json"))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        name, mib = b["run_name"].split("/MiB:")
        med[(name, int(mib.split("/")[0]))] = b["real_time"]
for p in sorted(out.glob("node-*.json")):
    med[("npm argon2", int(p.stem.split("-")[1]))] = json.load(open(p))["median_ms"]

def line(mib):
    c = med[("BM_Argon2Command", mib)]
    parts = [f"{label} {med[(key, mib)]:.0f} ms ({med[(key, mib)] / c:.3f}x)"
             for key, label in (("BM_Libargon2", "libargon2"), ("npm argon2", "npm argon2"))]
    if show_all:
        parts += [f"{k[0].split('/')[1]} {v:.0f} ms ({v / c:.3f}x)" for k, v in sorted(med.items())
                  if k[1] == mib and k[0].startswith("BM_Variant/")]
    return f"{mib} MiB x 8 x 4: ours {med[('BM_Ours', mib)]:.0f} ms, argon2 command {c:.0f} ms, " + ", ".join(parts)

if show_all:
    for mib in (256, 2048):
        print(line(mib))
print(line(1024))
w, c = med[("BM_Ours", 1024)], med[("BM_Argon2Command", 1024)]
print(f"ours {w:.0f} ms, argon2 command {c:.0f} ms, ratio {w / c:.3f} (target <= 0.6)")
PY
