#!/usr/bin/env bash
# Listing an archive of 10,000 members from the file the way the archive preview does it (the
# tail window, then the central directory; one line per member printed) against `zipinfo`, both
# as whole processes with their output thrown away. Target: ratio <= 1.0.
# BENCH_BUILD_DIR overrides the build folder (default: the bench preset's).
# Last line: "zip: ratio <r> (target <= 1.0)".
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common/build.sh"
bench_build bench_zip
tool="$build/bench/zip/bench_zip"
work="$(mktemp -d "${TMPDIR:-/tmp}/vk-zip.XXXXXX")"
trap 'rm -rf "$work"' EXIT

python3 - "$work/members.zip" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as archive:
    for i in range(10_000):
        archive.writestr(f"folder-{i // 100:03d}/member-{i:05d}.txt", f"member {i}\n" * (i % 7 + 1))
PY
listed=$("$tool" "$work/members.zip" | wc -l)
if [[ "$listed" != 10000 ]]; then
  echo "listed $listed members, not 10000" >&2
  exit 1
fi

python3 - "$tool" "$work/members.zip" <<'PY'
import subprocess, sys, time
tool, archive = sys.argv[1:]
def best(cmd, rounds=20):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
        times.append(time.perf_counter() - start)
    return min(times)
ours = best([tool, archive])
theirs = best(["zipinfo", archive])
print(f"ours {ours * 1000:.2f} ms, zipinfo {theirs * 1000:.2f} ms")
print(f"zip: ratio {ours / theirs:.2f} (target <= 1.0)")
PY
