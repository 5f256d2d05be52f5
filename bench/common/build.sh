# Sourced by the bench scripts. Sets `root` (the source folder) and `build` (BENCH_BUILD_DIR, else
# the bench preset's folder) and defines bench_build.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${BENCH_BUILD_DIR:-$root/build/bench}"
# What the hidden-vault benches need when they configure a folder of their own.
hidden_vault_components="memory;crypto;codec;url;stego;auth;vault;hardware;hidden-vault;bench"

# bench_build <target> [components]: configures the bench preset (or, with BENCH_BUILD_DIR and
# `components`, that folder with only those components) and builds `target` with BENCH_JOBS jobs.
bench_build() {
  local target="$1" components="${2:-}"
  if [[ -z "${BENCH_BUILD_DIR:-}" ]]; then
    cmake --preset bench -S "$root" >/dev/null
  elif [[ -n "$components" ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORNAKITE_TESTS=OFF \
      -DVORNAKITE_BENCH=ON -DVORNAKITE_TEST_HOOKS=ON -DVORNAKITE_COMPONENTS="$components" >/dev/null
  fi
  cmake --build "$build" --target "$target" -j "${BENCH_JOBS:-2}" >/dev/null
}
