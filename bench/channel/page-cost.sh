#!/usr/bin/env bash
# Runs page-cost.js in a test-build program's page (through its automation channel, under the
# display rig) with the channel script's cipher and text forms from the build in front
# (ui-page-scripts/channel-cost.js, built from ui/src/shell beside the scripts the program embeds),
# and prints its answer: microseconds per call by way and text size.
#   bench/channel/page-cost.sh <build folder>/app/vornakite-app
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$here/../.."
program="${1:?the test-build program}"
if [[ "${VK_PAGE_COST_INNER:-}" != 1 ]]; then
  VK_PAGE_COST_INNER=1 exec "$root/tests/display/rig.sh" -- "$0" "$@"
fi
cipher="$(cd "$(dirname "$program")/.." && pwd)/ui-page-scripts/channel-cost.js"
[[ -f "$cipher" ]] || { echo "no $cipher: build the program's build folder first" >&2; exit 1; }
home="$(mktemp -d "${TMPDIR:-/tmp}/vk-page-cost.XXXXXX")"
trap 'rm -rf "$home"' EXIT
# One line of script: the built cipher (one line), then the bench without its comment lines.
body="$(python3 - "$cipher" "$here/page-cost.js" <<'PY'
import sys
cipher = open(sys.argv[1]).read().strip()
lines = [l for l in open(sys.argv[2]).read().splitlines() if not l.strip().startswith('//')]
print(cipher + ' ' + ' '.join(lines))
PY
)"
mkfifo "$home/in"
HOME="$home" VORNAKITE_TEST_AUTOMATION=1 ASAN_OPTIONS=detect_leaks=0 "$program" <"$home/in" \
    2>"$home/stderr" | {
  exec 3>"$home/in"
  while IFS= read -r line; do
    case "$line" in
      "- loaded "*) printf '1 js %s\n' "$body" >&3 ;;
      # The program ends once its window is closed, not when its input does.
      "1 ok "*) echo "${line#1 ok }"; echo "2 close" >&3; exit 0 ;;
      "1 err "*) echo "$line" >&2; echo "2 close" >&3; exit 1 ;;
    esac
  done
  echo "the program ended without an answer" >&2
  cat "$home/stderr" >&2
  exit 1
}
