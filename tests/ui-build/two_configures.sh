#!/usr/bin/env bash
# Two build folders of one checkout configured at once: the first folder's bundler is held still
# while it holds its lock, and the second folder must build its interface all the same. A second
# configure of the first folder itself must be refused with the real cause, and must leave the
# build under way alone.
#   two_configures.sh <checkout> <cmake> <generator>
set -uo pipefail
checkout=$1 cmake=$2 generator=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/vk-ui-two.XXXXXX")
held=
cleanup() {
  if [[ -n $held ]]; then kill -CONT "$held" 2>/dev/null; fi
  wait
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "two_configures: $*" >&2
  exit 1
}

configure() { # <folder>
  "$cmake" -S "$checkout/tests/ui-build/probe" -B "$1" -G "$generator" -DVK_SOURCE_DIR="$checkout"
}

# The bundler building into <folder>: a process that runs vite's build with that output folder.
bundler_of() {
  local p e args envs
  for p in /proc/[0-9]*; do
    { mapfile -d '' args <"$p/cmdline"; } 2>/dev/null || continue
    [[ ${#args[@]} -ge 3 && ${args[1]} == */node_modules/.bin/vite && ${args[2]} == build ]] || continue
    { mapfile -d '' envs <"$p/environ"; } 2>/dev/null || continue
    for e in "${envs[@]}"; do
      if [[ $e == "VK_UI_OUT_DIR=$1" ]]; then
        echo "${p#/proc/}"
        return 0
      fi
    done
  done
  return 1
}

# Whether <pid> has written its lock record, in the build folders or in the checkout's own cache.
holds_lock() {
  grep -rqs --include='*.json' "\"pid\": $1," "$work" "$checkout/ui/node_modules/.vite"
}

# Catch the first folder's bundler between taking its lock and giving it back; a configure that
# ends before it is caught is simply run again.
for attempt in 1 2 3 4 5; do
  rm -rf "$work/a"
  configure "$work/a" >"$work/a.log" 2>&1 &
  first=$!
  pid=
  while kill -0 "$first" 2>/dev/null; do
    [[ -n $pid ]] || pid=$(bundler_of "$work/a/ui-dist") || pid=
    if [[ -n $pid ]] && holds_lock "$pid"; then
      kill -STOP "$pid" 2>/dev/null && held=$pid
      [[ -n $held ]] && holds_lock "$pid" && break
      [[ -n $held ]] && kill -CONT "$pid"
      held=
    fi
    sleep 0.02
  done
  [[ -n $held ]] && break
  wait "$first"
done
[[ -n $held ]] || fail "the first folder's bundler was never caught holding its lock ($attempt configures)"

if ! configure "$work/b" >"$work/b.log" 2>&1; then
  cat "$work/b.log" >&2
  fail "a second build folder could not be configured while the first built its interface"
fi
[[ -f $work/b/ui-dist/index.html ]] || fail "the second build folder has no interface"

if configure "$work/a" >"$work/again.log" 2>&1; then
  fail "the first folder configured a second time while its own interface build was under way"
fi
if ! grep -q "is already being built" "$work/again.log" || grep -q "scripts/setup" "$work/again.log"; then
  cat "$work/again.log" >&2
  fail "the refused configure does not name the build under way as its cause"
fi

kill -CONT "$held"
held=
if ! wait "$first"; then
  cat "$work/a.log" >&2
  fail "the first build folder's configure failed"
fi
[[ -f $work/a/ui-dist/index.html ]] || fail "the first build folder lost its interface"
echo "two_configures: both build folders built their interface"
