#!/usr/bin/env bash
# refresh_automatic_backup on a login with a plain backup file and a recovery picture made from a
# photo-like 12-megapixel cover, against the work the run cannot avoid, timed in the same process
# and run: six Argon2id derivations at the bundle cost, one keyed embed and one extract on the
# cover, two libspng decodes, one libspng encode, and both files written with fsync. Each side's
# best of three rounds (alternating) is compared.
# Works in TMPDIR (default /tmp). BENCH_BUILD_DIR overrides the build folder (default: the bench
# preset's). Last line: "backup-run: ratio <r> (target <= 1.15)".
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${BENCH_BUILD_DIR:-$root/build/bench}"
if [[ -n "${BENCH_BUILD_DIR:-}" ]]; then
  if [[ ! -f "$build/CMakeCache.txt" ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORNAKITE_TESTS=OFF \
      -DVORNAKITE_BENCH=ON -DVORNAKITE_TEST_HOOKS=ON >/dev/null
  fi
else
  cmake --preset bench -S "$root" >/dev/null
fi
cmake --build "$build" --target bench_backup_run -j 2 >/dev/null
tool="$build/bench/backup-run/bench_backup_run"
work="$(mktemp -d "${TMPDIR:-/tmp}/vk-backup-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
# A private HOME and data folder: the run stages nothing in the user's own folders.
export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CONFIG_HOME="$work/home/config"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
rounds="$("$tool" "$work/run" 3)"
python3 - "$rounds" <<'PY'
import sys
rows = [tuple(map(float, line.split())) for line in sys.argv[1].splitlines() if line.strip()]
refresh = min(r[0] for r in rows)
reference = min(r[1] for r in rows)
print(f"refresh_automatic_backup {refresh:.2f} s, reference work {reference:.2f} s")
print(f"backup-run: ratio {refresh / reference:.2f} (target <= 1.15)")
PY
