#!/usr/bin/env bash
# Builds vornakite-app as it ships (release configuration, no test hooks) and checks that it
# refuses to start on a machine without a hardware security chip or on a virtual machine (exit
# status 1, the refusal text on standard error), and that none of the test hooks' names is in it.
#
#   tests/display/release_check.sh <source dir> <build dir> [components]
set -euo pipefail
src="$1"
build="$2"
components="${3:-}"

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORNAKITE_TEST_HOOKS=OFF \
  -DVORNAKITE_TESTS=OFF -DVORNAKITE_BENCH=OFF -DVORNAKITE_SANITIZE=OFF \
  "-DVORNAKITE_COMPONENTS=$components" >/dev/null
cmake --build "$build" -j 6 --target vornakite-app vornakite-update-installer >/dev/null
app="$build/app/vornakite-app"
webext="$build/app/web-extensions/vornakite-webext.so"
installer="$build/installer/vornakite-update-installer"

failures=0
for hook in VORNAKITE_TEST_ VORNAKITE_TEST_HOOKS VORNAKITE_TEST_AUTOMATION VORNAKITE_TEST_TPM_TCTI \
    VORNAKITE_TEST_TPM_PRIMARY_DELAY_MS \
    VORNAKITE_TEST_UNLOCKED VORNAKITE_TEST_WEBEXT_PROBE webext-probe VORNAKITE_TEST_PIN_KDF \
    VORNAKITE_TEST_CREATION_ARGON2 \
    VORNAKITE_TEST_FORMAT_FLAGS VORNAKITE_TEST_PREVIEW_ECHO \
    vornakite-test emit-from-worker probe-thread probe-process leak-marker toggle_devtools queue-dialog \
    "driven through standard input" update_manifest_public_key_b64 release_se_keys \
    release_hw_keys webkit_settings_set_enable_mock_capture_devices; do
  if grep -a -q -- "$hook" "$app" "$webext" "$installer"; then
    echo "release_check: the shipped program contains the test hook name '$hook'" >&2
    failures=1
  fi
done

# The seams behind the hooks (cost overrides, transport and system-call replacements, counters)
# live in `testing` namespaces or in the listed variables; none may be compiled into the release.
seams="$(nm -C "$app" "$installer" 2>/dev/null | grep -E 'vk::[a-z_]+::testing::|update_testing::|g_memory_kib|g_fixed_passes|g_primary_keys_created|g_create_primary_sent|g_primary_creation_delay_ms|g_policy_override|g_seal_cost_override|g_calls' || true)"
if [[ -n "$seams" ]]; then
  echo "release_check: the shipped program contains test seams:" >&2
  echo "$seams" | head -20 >&2
  failures=1
fi

home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
status=0
dbus-run-session -- env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" \
  VORNAKITE_TEST_TPM_TCTI="tabrmd:bus_type=session" \
  "$app" >"$home/out.txt" 2>"$home/err.txt" </dev/null || status=$?
if [[ "$status" != 1 ]]; then
  echo "release_check: expected exit status 1, got $status" >&2
  cat "$home/err.txt" >&2
  failures=1
fi
if ! grep -q -e "virtual machine detected" -e "security chip not found" \
    -e "security-chip access" "$home/err.txt"; then
  echo "release_check: the refusal text is missing from standard error:" >&2
  cat "$home/err.txt" >&2
  failures=1
fi
if grep -q hypervisor /proc/cpuinfo && ! grep -q "in a virtual machine" "$home/err.txt"; then
  echo "release_check: on a virtual machine the refusal must say so" >&2
  failures=1
fi
if ((failures)); then exit 1; fi
echo "release_check: 1 passed, 0 failed"
