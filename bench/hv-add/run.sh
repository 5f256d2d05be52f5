#!/usr/bin/env bash
# add_to_hidden_vault through the dispatcher: a cached file of <MiB> (default 1024) added to an
# open v14 vault, against two limits measured in the same run and folder: dd of zeros with
# conv=fsync (the disk) and openssl's ChaCha20-Poly1305 on one core with 1 MiB blocks (the
# chunks' cipher). Target: add rate >= 0.7 x min(dd rate, cipher rate).
# Works in TMPDIR (default /tmp). BENCH_BUILD_DIR overrides the build folder (default: the bench
# preset's). Last line: "hv-add: ratio <r> (target >= 0.7)".
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
mib="${1:-1024}"
build="${BENCH_BUILD_DIR:-$root/build/bench}"
if [[ -n "${BENCH_BUILD_DIR:-}" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORNAKITE_TESTS=OFF \
    -DVORNAKITE_BENCH=ON -DVORNAKITE_TEST_HOOKS=ON >/dev/null
else
  cmake --preset bench -S "$root" >/dev/null
fi
cmake --build "$build" --target bench_hv_add -j "${BENCH_JOBS:-3}" >/dev/null
tool="$build/bench/hv-add/bench_hv_add"
work="$(mktemp -d "${TMPDIR:-/tmp}/vk-hv-add.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# Alternate the adder and dd and keep each one's best of three, so that cache and device state and
# the load of a shared machine even out.
best_add=""
best_dd=""
for round in 1 2 3; do
  t_add="$("$tool" "$work" "$mib")"
  start=$(date +%s.%N)
  dd if=/dev/zero of="$work/dd.bin" bs=1M count="$mib" conv=fsync status=none
  end=$(date +%s.%N)
  rm -f "$work/dd.bin"
  t_dd="$(python3 -c "print($end - $start)")"
  best_add="$(python3 -c "print(min(float(x) for x in '$best_add $t_add'.split()))")"
  best_dd="$(python3 -c "print(min(float(x) for x in '$best_dd $t_dd'.split()))")"
done
cipher_k="$(openssl speed -seconds 3 -evp chacha20-poly1305 -bytes 1048576 2>/dev/null |
  awk 'END { print $NF }')"
python3 - "$mib" "$best_add" "$best_dd" "$cipher_k" <<'PY'
import sys
mib = int(sys.argv[1])
t_add = float(sys.argv[2])
t_dd = float(sys.argv[3])
cipher = float(sys.argv[4].rstrip("k")) * 1000 / 1048576  # MiB/s
add, dd = mib / t_add, mib / t_dd
limit = min(dd, cipher)
print(f"add {add:.0f} MiB/s ({t_add:.2f} s), dd {dd:.0f} MiB/s, chacha20-poly1305 {cipher:.0f} MiB/s")
print(f"hv-add: ratio {add / limit:.2f} (target >= 0.7)")
PY
