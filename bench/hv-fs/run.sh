#!/usr/bin/env bash
# Volume file-system throughput against plain writes and the cipher in the same folder and run:
#  - 1 GiB written into a v14 volume with write_vault_file_chunk in 1 MiB chunks plus one
#    flush_container, against dd of zeros (bs=1M count=1024 conv=fsync);
#  - the same GiB read back with read_vault_file in 1 MiB windows (page cache), against
#    openssl speed -evp chacha20-poly1305 -bytes 1048576 (one process, one core).
# Works in TMPDIR (default /tmp). BENCH_BUILD_DIR overrides the build folder (default: the bench
# preset's). Last line: "hv-fs: write ratio <w> read ratio <r> (target >= 0.7)".
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common/build.sh"
bench_build bench_hv_fs "$hidden_vault_components"
tool="$build/bench/hv-fs/bench_hv_fs"
work="$(mktemp -d "${TMPDIR:-/tmp}/vk-hv-fs-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mib=1024
bytes=$((mib * 1024 * 1024))

read -r t_write t_read < <("$tool" "$work" "$mib")
start=$(date +%s.%N)
dd if=/dev/zero of="$work/dd.bin" bs=1M count=$mib conv=fsync status=none
end=$(date +%s.%N)
rm -f "$work/dd.bin"
t_dd="$(python3 -c "print($end - $start)")"
# The one column of "openssl speed -bytes": thousands of bytes per second.
cipher_k="$(openssl speed -evp chacha20-poly1305 -bytes 1048576 -seconds 3 2>/dev/null |
  awk 'tolower($1) ~ /chacha20/ { v = $NF } END { sub(/k$/, "", v); print v }')"
python3 - "$bytes" "$t_write" "$t_read" "$t_dd" "$cipher_k" <<'PY'
import sys
n, tw, tr, tdd, ck = int(sys.argv[1]), *map(float, sys.argv[2:6])
write, read, dd, cipher = n / tw, n / tr, n / tdd, ck * 1000
mb = 1e6
print(f"volume write {write / mb:.0f} MB/s, read {read / mb:.0f} MB/s; dd {dd / mb:.0f} MB/s, "
      f"chacha20-poly1305 {cipher / mb:.0f} MB/s")
print(f"hv-fs: write ratio {write / min(dd, cipher):.2f} read ratio {read / cipher:.2f} (target >= 0.7)")
PY
