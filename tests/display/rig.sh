#!/usr/bin/env bash
# Runs a command inside a private desktop session for display tests and development runs:
# an Xvfb display of its own, a private session message bus (dbus-run-session), a software TPM
# (swtpm) and the TPM access broker on that session bus, so that a sandboxed test build reaches
# the TPM without TCP. The command sees DISPLAY and VORNAKITE_TEST_TPM_TCTI.
#
#   tests/display/rig.sh [--no-display] [--tpm-state DIR] -- command [args...]
set -euo pipefail

display=1
tpm_state=""
while (($#)); do
  case "$1" in
    --no-display) display=0; shift ;;
    --tpm-state) tpm_state="$2"; shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
(($#)) || { echo "rig: no command" >&2; exit 2; }

work="$(mktemp -d "${TMPDIR:-/tmp}/vk-rig.XXXXXX")"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

if ((display)) && [[ "${VK_RIG_INNER:-}" != 1 ]]; then
  # Xvfb picks a free display number itself and tells it through a pipe.
  exec {fdpipe}<> <(:)
  Xvfb -displayfd "$fdpipe" -screen 0 1600x1000x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  read -r -t 15 number <&"$fdpipe" || { echo "rig: Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
  export DISPLAY=":$number"
fi

if [[ "${VK_RIG_INNER:-}" != 1 ]]; then
  # Everything below runs on a private session bus.
  export VK_RIG_INNER=1
  args=(--no-display)
  [[ -n "$tpm_state" ]] && args+=(--tpm-state "$tpm_state")
  status=0
  dbus-run-session -- "$0" "${args[@]}" -- "$@" || status=$?
  exit "$status"
fi

state="${tpm_state:-$work/tpm}"
mkdir -p "$state"
port=""
for _ in $(seq 1 30); do
  candidate=$((20000 + RANDOM % 30000))
  swtpm socket --tpm2 --tpmstate dir="$state" \
    --server type=tcp,port="$candidate",bindaddr=127.0.0.1 \
    --ctrl type=tcp,port=$((candidate + 1)),bindaddr=127.0.0.1 \
    --flags not-need-init,startup-clear >"$work/swtpm.log" 2>&1 &
  swtpm_pid=$!
  sleep 0.3
  if kill -0 "$swtpm_pid" 2>/dev/null; then
    pids+=("$swtpm_pid")
    port="$candidate"
    break
  fi
done
[[ -n "$port" ]] || { echo "rig: swtpm did not start" >&2; cat "$work/swtpm.log" >&2; exit 1; }

root_flag=()
[[ "$(id -u)" == 0 ]] && root_flag=(--allow-root)
tpm2-abrmd --session --tcti="swtpm:host=127.0.0.1,port=$port" "${root_flag[@]}" \
  >"$work/abrmd.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:com.intel.tss2.Tabrmd 2>/dev/null | grep -q true; then
    break
  fi
  sleep 0.1
done

export VORNAKITE_TEST_TPM_TCTI="tabrmd:bus_type=session"
export WEBKIT_DISABLE_DMABUF_RENDERER=1
# Sanitizer builds: see ubsan.supp.
# The file is copied below /tmp, which the sandboxed program may read.
cp "$(cd "$(dirname "$0")" && pwd)/ubsan.supp" "$work/ubsan.supp"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}suppressions=$work/ubsan.supp"
status=0
"$@" || status=$?
exit "$status"
