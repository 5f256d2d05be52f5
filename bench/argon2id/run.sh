#!/usr/bin/env bash
# Builds the benchmark (bench preset) and times Argon2id at 1 GiB x 8 passes x 4 lanes: our
# argon2id_derive, each block-compression variant the processor runs, libargon2 through its C
# interface, Debian's `argon2` command, and the npm `argon2` package (node/anchor.mjs, its own
# lockfile), each three times, the median kept, all in one run. Then the fill's floor: each
# variant over the same number of blocks on memories that stay in the caches (the fastest size
# kept). Prints our time over the command's (target <= 0.35) and over the floor.
#   --all          adds 256 MiB and 2 GiB
#   --calibration  adds the PIN pass-count calibration (aimed at 8 s) with the AVX2 and the
#                  AVX-512 variant, and the count each answers
# VK_BENCH_BUILD=<folder> uses that (already configured) bench build folder instead of
# build/bench.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
all=0
calibration=0
for arg in "$@"; do
  case "$arg" in
    --all) all=1 ;;
    --calibration) calibration=1 ;;
    *) echo "unknown option: $arg" >&2; exit 2 ;;
  esac
done

build="${VK_BENCH_BUILD:-$root/build/bench}"
[[ -n "${VK_BENCH_BUILD:-}" ]] || cmake --preset bench -S "$root" >/dev/null
cmake --build "$build" --target bench_argon2id >/dev/null
(cd "$here/node" && npm ci --no-audit --no-fund --silent >/dev/null)

if ((all)); then sizes="256|1024|2048"; else sizes="1024"; fi
filter="^BM_(Ours|Libargon2|Argon2Command|Variant/[a-z0-9]+)/MiB:($sizes)/|^BM_InCache/"
((calibration)) && filter="$filter|^BM_PinCalibration/"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
"$build/bench/argon2id/bench_argon2id" --benchmark_filter="$filter" \
  --benchmark_format=json >"$out/bench.json"
for mib in ${sizes//|/ }; do
  node "$here/node/anchor.mjs" $((mib * 1024)) 8 4 3 >"$out/node-$mib.json"
done

python3 - "$out" "$all" <<'PY'
import json, sys, pathlib
out, show_all = pathlib.Path(sys.argv[1]), sys.argv[2] == "1"
med, floor, passes = {}, {}, {}
for b in json.load(open(out / "bench.json"))["benchmarks"]:
    if b["run_name"].startswith("BM_PinCalibration/"):
        passes[b["run_name"].split("/")[1]] = (b["real_time"], b["passes"], b["last_passes"], b["last_ms"])
    elif b.get("aggregate_name") == "median":
        name, mib = b["run_name"].split("/MiB:")
        mib = int(mib.split("/")[0])
        if name.startswith("BM_InCache/"):
            variant = name.split("/")[1]
            floor.setdefault(variant, {})[mib] = b["real_time"]
        else:
            med[(name, mib)] = b["real_time"]
for p in sorted(out.glob("node-*.json")):
    med[("npm argon2", int(p.stem.split("-")[1]))] = json.load(open(p))["median_ms"]

def line(mib):
    c = med[("BM_Argon2Command", mib)]
    parts = [f"{label} {med[(key, mib)]:.0f} ms ({med[(key, mib)] / c:.3f}x)"
             for key, label in (("BM_Libargon2", "libargon2"), ("npm argon2", "npm argon2"))]
    parts += [f"{k[0].split('/')[1]} {v:.0f} ms ({v / c:.3f}x)" for k, v in sorted(med.items())
              if k[1] == mib and k[0].startswith("BM_Variant/")]
    return f"{mib} MiB x 8 x 4: ours {med[('BM_Ours', mib)]:.0f} ms, argon2 command {c:.0f} ms, " + ", ".join(parts)

if show_all:
    for mib in (256, 2048):
        print(line(mib))
print(line(1024))
for variant, by_size in sorted(floor.items()):
    sizes = ", ".join(f"{mib} MiB {ms:.0f} ms" for mib, ms in sorted(by_size.items()))
    print(f"in-cache floor {variant} (blocks of 1 GiB x 8): {sizes}")
w, c = med[("BM_Ours", 1024)], med[("BM_Argon2Command", 1024)]
print(f"ours {w:.0f} ms, argon2 command {c:.0f} ms, ratio {w / c:.3f} (target <= 0.35)")
best = {v: min(s.values()) for v, s in floor.items()}
chosen = min(best, key=best.get)
print(f"ours {w:.0f} ms over the fill's floor ({chosen}, in cache) {best[chosen]:.0f} ms: {w / best[chosen]:.2f}x")
for variant, (ms, n, last_n, last_ms) in sorted(passes.items()):
    print(f"PIN calibration with {variant}: {n:.0f} passes ({ms / 1000:.1f} s to calibrate; "
          f"{last_n:.0f} passes took {last_ms / 1000:.2f} s)")
PY
