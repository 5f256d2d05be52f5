#!/usr/bin/env bash
# Container creation and metadata commit against plain writes in the same folder and run:
#  - a 2 GiB legacy container (low custom Argon2id) against dd of zeros (bs=64k, conv=fsync);
#  - a v14 metadata commit against plain pwrite of its 512,000 bytes plus three fsyncs: the
#    commit's own bytes written at the same places of a same-sized copy of the container (each
#    plain writer its own copy), in the commit's order (area, fsync, one header slot, fsync, two
#    slots, fsync); the ratio against one write followed by three fsyncs in a row is printed as
#    well. Medians over the rounds.
# Works in TMPDIR (default /tmp). BENCH_BUILD_DIR overrides the build folder (default: the bench
# preset's). Last line: "hv-create: ratio <r> (target <= 1.5); commit ratio <r> (target <= 1.2)".
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common/build.sh"
bench_build bench_hv_create "$hidden_vault_components"
tool="$build/bench/hv-create/bench_hv_create"
work="$(mktemp -d "${TMPDIR:-/tmp}/vk-hv-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
size=$((2 * 1024 * 1024 * 1024))

# Alternate the two writers and keep each one's best of three, so cache and device state even out.
best_create=""
best_dd=""
for round in 1 2 3; do
  t_create="$("$tool" create "$work" "$size")"
  rm -f "$work/hv-create-bench.zip"
  start=$(date +%s.%N)
  dd if=/dev/zero of="$work/dd.bin" bs=64k count=$((size / 65536)) conv=fsync status=none
  end=$(date +%s.%N)
  rm -f "$work/dd.bin"
  t_dd="$(python3 -c "print($end - $start)")"
  best_create="$(python3 -c "print(min(float(x) for x in '$best_create $t_create'.split()))")"
  best_dd="$(python3 -c "print(min(float(x) for x in '$best_dd $t_dd'.split()))")"
done
commits="$("$tool" commit "$work" 100)"
python3 - "$best_create" "$best_dd" "$commits" <<'PY'
import statistics, sys
create, dd = float(sys.argv[1]), float(sys.argv[2])
rows = [tuple(map(float, line.split())) for line in sys.argv[3].splitlines() if line.strip()]
commit = statistics.median(r[0] for r in rows)
plain = statistics.median(r[1] for r in rows)
single = statistics.median(r[2] for r in rows)
print(f"2 GiB legacy creation {create:.2f} s, dd {dd:.2f} s")
print(f"v14 commit {commit * 1000:.2f} ms, plain writes in commit order {plain * 1000:.2f} ms, "
      f"one write then three fsyncs {single * 1000:.2f} ms (ratio {commit / single:.2f})")
print(f"hv-create: ratio {create / dd:.2f} (target <= 1.5); commit ratio {commit / plain:.2f} (target <= 1.2)")
PY
