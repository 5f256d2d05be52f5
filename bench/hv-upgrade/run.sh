#!/usr/bin/env bash
# The in-place upgrade of a legacy container against plain writes in the same folder and run: a
# 1 GiB legacy container filled to nine tenths with files of mixed sizes in folders (not timed) is
# converted to format 14 and taken through every background step (reseal, then wipe) back to back,
# so the pauses the application leaves between steps are counted out; against dd writing 2 GiB of
# zeros (bs=64k, conv=fsync). Best of three rounds each, alternating.
# Works in TMPDIR (default /tmp). BENCH_BUILD_DIR overrides the build folder (default: the bench
# preset's). HV_UPGRADE_BYTES overrides the container size. Last line:
# "hv-upgrade: ratio <r> (target <= 2)".
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common/build.sh"
bench_build bench_hv_upgrade "$hidden_vault_components"
tool="$build/bench/hv-upgrade/bench_hv_upgrade"
work="$(mktemp -d "${TMPDIR:-/tmp}/vk-hv-upgrade.XXXXXX")"
trap 'rm -rf "$work"' EXIT
size="${HV_UPGRADE_BYTES:-$((1024 * 1024 * 1024))}"
dd_size=$((2 * 1024 * 1024 * 1024))

best_upgrade=""
best_dd=""
stored=0
for round in 1 2 3; do
  read -r t_upgrade stored < <("$tool" "$work" "$size")
  start=$(date +%s.%N)
  dd if=/dev/zero of="$work/dd.bin" bs=64k count=$((dd_size / 65536)) conv=fsync status=none
  end=$(date +%s.%N)
  rm -f "$work/dd.bin"
  t_dd="$(python3 -c "print($end - $start)")"
  best_upgrade="$(python3 -c "print(min(float(x) for x in '$best_upgrade $t_upgrade'.split()))")"
  best_dd="$(python3 -c "print(min(float(x) for x in '$best_dd $t_dd'.split()))")"
done
python3 - "$best_upgrade" "$best_dd" "$size" "$stored" <<'PY'
import sys
upgrade, dd, size, stored = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
print(f"{size / 2**30:.2f} GiB legacy container with {stored / 2**20:.0f} MiB of files: "
      f"conversion and background steps {upgrade:.2f} s, dd of 2 GiB {dd:.2f} s")
print(f"hv-upgrade: ratio {upgrade / dd:.2f} (target <= 2)")
PY
