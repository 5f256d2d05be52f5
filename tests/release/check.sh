#!/usr/bin/env bash
# Checks the shipped build and its Debian package, as a packager and a new user would meet them:
# - no test hook's name and no test seam in the programs;
# - the program embeds the interface built in its build folder, not the tests' fixture pages;
# - the package (built by CPack from this build) names its package and version, declares the
#   shared libraries' packages it needs, lays out the programs where the program and its policy
#   look for them, and records "linux-deb" as its package format;
# - the installed program, unpacked with `dpkg -x` into a scratch root (no change to the
#   system), runs its start-up check: on a machine without a hardware security chip, or on a
#   virtual machine, it refuses with status 1 and the refusal on standard error; and without its
#   web process extension it refuses with status 1 whatever the chip.
#
#   tests/release/check.sh <release build dir>     (after building it and `cpack` in it)
set -uo pipefail
build="$(cd "$1" && pwd)"
src="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

passed=0
failed=0
check() {  # check <what> <command...>: one result line per check
  local what="$1"
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok - $what"
  else
    failed=$((failed + 1))
    echo "not ok - $what"
  fi
}

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

app="$build/app/vornakite-app"
helper="$build/helper/vornakite-net-helper"
webext="$build/app/web-extensions/vornakite-webext.so"
installer="$build/installer/vornakite-update-installer"
pdf_render="$build/render/vornakite-pdf-render"
picture_render="$build/render/vornakite-picture-render"
audio_render="$build/render/vornakite-audio-render"
programs=("$app" "$helper" "$webext" "$installer" "$pdf_render" "$picture_render" "$audio_render")

# A program that is not there passes every search of its contents: each must be built first.
built() {
  local program ok=0
  for program in "${programs[@]}"; do
    [[ -f "$program" ]] || { echo "  not built: $program" >&2; ok=1; }
  done
  return "$ok"
}

no_hook_names() {
  local hook found=0
  for hook in VORNAKITE_TEST_ VORNAKITE_TEST_HOOKS VORNAKITE_TEST_AUTOMATION VORNAKITE_TEST_TPM_TCTI \
      VORNAKITE_TEST_TPM_PRIMARY_DELAY_MS VORNAKITE_TEST_UNLOCKED VORNAKITE_TEST_WEBEXT_PROBE \
      webext-probe VORNAKITE_TEST_PIN_KDF VORNAKITE_TEST_CREATION_ARGON2 VORNAKITE_TEST_FORMAT_FLAGS \
      VORNAKITE_TEST_PREVIEW_ECHO VORNAKITE_TEST_INSTALL_PROGRAM vornakite-test emit-from-worker leak-marker \
      probe-thread probe-process window-size toggle_devtools queue-dialog "driven through standard input" \
      update_manifest_public_key_b64 release_se_keys release_hw_keys \
      webkit_settings_set_enable_mock_capture_devices "without its own confinement (test build)" \
      --fail-layer= --probe-read= --probe-folder= --probe-connect=; do
    # grep answers 2 when it cannot read a program: that counts as a failure too.
    grep -a -q -- "$hook" "${programs[@]}"
    case $? in
      0) echo "  the shipped programs contain the test hook name '$hook'" >&2; found=1 ;;
      1) ;;
      *) found=1 ;;
    esac
  done
  return "$found"
}

# The seams behind the hooks (cost overrides, transport and system-call replacements, counters)
# live in `testing` namespaces or in these variables.
no_seams() {
  local seams symbols
  symbols="$(nm -C "${programs[@]}")" || return 1
  seams="$(grep -E 'vk::[a-z_]+::testing::|update_testing::|g_memory_kib|g_fixed_passes|g_primary_keys_created|g_create_primary_sent|g_primary_creation_delay_ms|g_policy_override|g_seal_cost_override|g_calls' <<<"$symbols" || true)"
  [[ -z "$seams" ]] || { echo "$seams" | head -20 >&2; return 1; }
}

# The asset table pulls in every file of the folder byte for byte.
holds_bytes_of() {  # holds_bytes_of <binary> <file>
  local pattern
  pattern="$(od -An -v -tx1 "$2" | tr -d ' \n' | sed 's/../\\x&/g')"
  # Records end at NUL bytes, which no page holds: a page never spans two of them.
  LC_ALL=C grep -a -z -q -P "$pattern" "$1"
}
embeds_the_built_interface() {
  [[ -f "$build/ui-dist/index.html" ]] && holds_bytes_of "$app" "$build/ui-dist/index.html" &&
    grep -a -q 'src="/assets/index.js"' "$app"
}
embeds_no_fixture_pages() {
  ! holds_bytes_of "$app" "$src/app/tests/fixtures/dist/index.html"
}
# The page's channel script is the one that takes sealed answers only: the test builds' copy also
# takes an answer sent in the clear.
embeds_the_sealed_channel_only() {
  [[ -f "$build/ui-page-scripts/channel.js" ]] && holds_bytes_of "$app" "$build/ui-page-scripts/channel.js" &&
    ! grep -a -q 'plainAnswersAccepted:!0' "$app"
}

check "the shipped programs are built" built
check "no test hook names in the programs" no_hook_names
check "no test seams in the programs" no_seams
check "the program embeds the interface built in its build folder" embeds_the_built_interface
check "the program embeds no fixture page" embeds_no_fixture_pages
check "the program's channel script takes sealed answers only" embeds_the_sealed_channel_only

debs=("$build"/package/*.deb)
if [[ ${#debs[@]} -ne 1 || ! -f "${debs[0]}" ]]; then
  echo "not ok - one Debian package in $build/package (found: ${debs[*]})"
  echo "release_check: $passed passed, $((failed + 1)) failed"
  exit 1
fi
deb="${debs[0]}"
root="$scratch/root"
field() { dpkg-deb -f "$deb" "$1"; }

check "the package is vornakite-app 1.9.3" \
  test "$(field Package) $(field Version)" = "vornakite-app 1.9.3"
depends_on_linked_libraries() {
  local depends wanted ok=0
  depends="$(field Depends)"
  # Poppler comes in through the PDF page renderer alone.
  # FFmpeg comes in through the audio render program alone.
  for wanted in libgtk-3-0 libwebkit2gtk-4.1-0 libcurl4 libtss2-esys libpoppler-glib libavformat \
      libavcodec; do
    grep -q "$wanted" <<<"$depends" || { echo "  Depends lacks $wanted: $depends" >&2; ok=1; }
  done
  return "$ok"
}
check "the package depends on the packages of the linked libraries" depends_on_linked_libraries
check "the package unpacks with dpkg -x" dpkg -x "$deb" "$root"

# Every icon the project carries is installed, one per size, under the hicolor theme.
icon_paths() {
  local icon
  for icon in "$src"/app/packaging/icons/*x*.png; do
    echo "share/icons/hicolor/$(basename "$icon" .png)/apps/com.vornakite.app.png"
  done
}
layout() {  # layout <installation prefix>
  local prefix="$1" path ok=0
  for path in bin/vornakite-app lib/vornakite-net-helper \
      lib/vornakite/web-extensions/vornakite-webext.so \
      lib/vornakite/vornakite-update-installer \
      lib/vornakite/vornakite-pdf-render \
      lib/vornakite/vornakite-picture-render \
      lib/vornakite/vornakite-audio-render \
      share/polkit-1/actions/org.vornakite.update-installer.policy \
      share/applications/com.vornakite.app.desktop \
      $(icon_paths) \
      share/icons/hicolor/scalable/apps/com.vornakite.app.svg; do
    [[ -f "$prefix/$path" ]] || { echo "  missing: $prefix/$path" >&2; ok=1; }
  done
  for path in bin/vornakite-app lib/vornakite-net-helper \
      lib/vornakite/vornakite-update-installer lib/vornakite/vornakite-pdf-render \
      lib/vornakite/vornakite-picture-render lib/vornakite/vornakite-audio-render; do
    [[ -x "$prefix/$path" ]] || { echo "  not executable: $prefix/$path" >&2; ok=1; }
  done
  return "$ok"
}
check "the installation's files are in place" layout "$root/usr"
# The same installation without a package, into a prefix of one's own.
check "cmake --install lays out the same files under another prefix" \
  bash -c 'cmake --install "$1" --prefix "$2" >/dev/null' _ "$build" "$scratch/prefix"
check "the files installed under another prefix are in place" layout "$scratch/prefix"
# FFmpeg and the codec libraries behind it run in the audio render program alone, never in the
# program itself.
program_loads_no_ffmpeg() {
  local loaded
  loaded="$(ldd "$root/usr/bin/vornakite-app")" || return 1
  if grep -E 'libav(codec|format|util)' <<<"$loaded" >&2; then return 1; fi
  ldd "$root/usr/lib/vornakite/vornakite-audio-render" | grep -q libavformat
}
check "FFmpeg runs only in the audio render program" program_loads_no_ffmpeg
# The program calls no decoder of outside files: pictures, PDF pages and audio are decoded by the
# render programs alone. Its own imports name no function of WebP, TIFF, GIF, Poppler or FFmpeg,
# and of gdk-pixbuf only the one that wraps pixels it made itself (the window's icon, which GTK
# takes as a pixbuf); no loader, which would decode. libjpeg stays: the program reads the JPEG
# pictures its user chooses to hide a backup in (vk::stego), as it reads PNG ones. The libraries
# themselves may still be loaded, by WebKitGTK and GTK for their own pictures.
program_imports_no_decoder() {
  local imports found
  imports="$(nm -D --undefined-only "$app" | awk '{ sub(/@.*/, "", $2); print $2 }')" || return 1
  [[ -n "$imports" ]] || { echo "  no imports read from $app" >&2; return 1; }
  found="$(grep -E '^(WebP|_?TIFF|DGif|EGif|Gif|poppler_|av_|avcodec_|avformat_|avio_|avutil_|swr_|swresample_|sws_|gdk_pixbuf_)' \
      <<<"$imports" | grep -v -x 'gdk_pixbuf_new_from_data' || true)"
  [[ -z "$found" ]] || { echo "  the program imports decoder functions:" $found >&2; return 1; }
  # Nor does it name a decoder's library itself.
  found="$(readelf -d "$app" | grep NEEDED | grep -E 'lib(webp|webpdemux|tiff|gif|poppler(-glib|-cpp)?|av[a-z]*|sw[a-z]*)\.so' || true)"
  [[ -z "$found" ]] || { echo "  the program needs decoder libraries: $found" >&2; return 1; }
}
check "the program imports no decoder of pictures, PDF pages or audio" program_imports_no_decoder
# The program starts an installed helper only while its digest equals the image it carries: the
# bytes between the image's two symbols, read from the installed program's file through the
# placement of the section that holds them.
carried_helper() {  # carried_helper <program> <file>: writes the carried image to <file>
  local start end address offset
  start="$(nm "$1" | awk '$3 == "vk_net_helper_image_start" { print $1 }')"
  end="$(nm "$1" | awk '$3 == "vk_net_helper_image_end" { print $1 }')"
  [[ -n "$start" && -n "$end" ]] || { echo "  the program carries no helper image" >&2; return 1; }
  local name type size found=""
  while read -r name type address offset size _; do
    [[ "$type" == PROGBITS ]] || continue
    if ((16#$address <= 16#$start && 16#$end <= 16#$address + 16#$size)); then
      found=1
      break
    fi
  done < <(readelf -SW "$1" | sed -n 's/^ *\[ *[0-9]*\] *//p')
  [[ -n "$found" ]] || { echo "  no section holds the helper image" >&2; return 1; }
  dd if="$1" of="$2" bs=64K iflag=skip_bytes,count_bytes status=none \
    skip=$((16#$offset + 16#$start - 16#$address)) count=$((16#$end - 16#$start))
}
installed_helper_is_carried() {
  carried_helper "$root/usr/bin/vornakite-app" "$scratch/carried-helper" &&
    cmp "$root/usr/lib/vornakite-net-helper" "$scratch/carried-helper" >&2
}
check "the installed helper is byte for byte the image the installed program carries" \
  installed_helper_is_carried
check "the policy lets pkexec start the installed installer" \
  grep -q '<annotate key="org.freedesktop.policykit.exec.path">/usr/lib/vornakite/vornakite-update-installer</annotate>' \
  "$root/usr/share/polkit-1/actions/org.vornakite.update-installer.policy"
records_deb() {
  local binary
  for binary in "$root/usr/bin/vornakite-app" "$root/usr/lib/vornakite/vornakite-update-installer"; do
    grep -a -q linux-deb "$binary" || return 1
    ! grep -a -q -e linux-rpm -e linux-appimage "$binary" || return 1
  done
}
check "the installed programs record linux-deb as their package format" records_deb
check "the desktop entry starts the installed program" \
  grep -q -x 'Exec=vornakite-app' "$root/usr/share/applications/com.vornakite.app.desktop"

# A one-page PDF (a 100 x 50 point page with a filled square) with an exact cross-reference table.
write_pdf() {  # write_pdf <file>
  local content="0 0 50 50 re f" offsets=() body="" object
  local objects=(
    "<< /Type /Catalog /Pages 2 0 R >>"
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 50] /Contents 4 0 R >>"
    "<< /Length ${#content} >>"$'\n'"stream"$'\n'"$content"$'\n'"endstream"
  )
  body="%PDF-1.4"$'\n'
  for object in "${!objects[@]}"; do
    offsets+=("${#body}")
    body+="$((object + 1)) 0 obj"$'\n'"${objects[object]}"$'\n'"endobj"$'\n'
  done
  local xref="${#body}"
  body+="xref"$'\n'"0 5"$'\n'"0000000000 65535 f "$'\n'
  for object in "${offsets[@]}"; do body+="$(printf '%010d 00000 n ' "$object")"$'\n'; done
  body+="trailer"$'\n'"<< /Size 5 /Root 1 0 R >>"$'\n'"startxref"$'\n'"$xref"$'\n'"%%EOF"$'\n'
  printf '%s' "$body" >"$1"
}
# The installed renderer confines itself and draws the page: its answer starts with the magic
# "VKPR" and the outcome 0 (a picture), followed by width x height RGBA pixels.
pdf_render_draws_a_page() {
  local answer="$scratch/page.answer" head status
  write_pdf "$scratch/page.pdf"
  # Through a pipe, as the program reads it: the renderer may not write a single byte to a file.
  timeout -k 5 60 "$root/usr/lib/vornakite/vornakite-pdf-render" 0 \
    <"$scratch/page.pdf" 2>"$scratch/page.err" | cat >"$answer"
  status="${PIPESTATUS[0]}"
  read -r -a head < <(od -An -v -w28 -tu4 -N 28 "$answer")
  if [[ "$status" != 0 || "$(head -c 4 "$answer")" != VKPR || "${head[1]:-}" != 0 ||
        "${head[5]:-0}" == 0 || "${head[6]:-0}" == 0 ||
        "$(stat -c %s "$answer")" != $((28 + head[5] * head[6] * 4)) ]]; then
    echo "  exit status $status, answer head: ${head[*]:-none}, standard error:" >&2
    sed 's/^/    /' "$scratch/page.err" >&2
    return 1
  fi
}
check "the installed PDF page renderer draws a page under its own confinement" \
  pdf_render_draws_a_page
# The installed picture renderer confines itself and makes both renditions of a 2,000 x 1,500
# JPEG: two answers, each starting with the magic "VKPA" and the outcome 0 (a rendition), of
# 1,600 x 1,200 and 320 x 240 pixels.
picture_render_makes_renditions() {
  local request="$scratch/picture.request" answer="$scratch/picture.answer" status
  convert -size 2000x1500 plasma:fractal -quality 85 "$scratch/photo.jpg" || return 1
  python3 - "$scratch/photo.jpg" "$request" <<'PY' || return 1
import struct, sys
path = b"/photo.jpg"
picture = open(sys.argv[1], "rb").read()
open(sys.argv[2], "wb").write(struct.pack("<5I", 0x51504b56, len(path), 2, 1600, 320) + path + picture)
PY
  timeout -k 5 60 "$root/usr/lib/vornakite/vornakite-picture-render" \
    <"$request" 2>"$scratch/picture.err" | cat >"$answer"
  status="${PIPESTATUS[0]}"
  if [[ "$status" != 0 ]] || ! python3 - "$answer" <<'PY'; then
import struct, sys
data = open(sys.argv[1], "rb").read()
sizes, at = [], 0
while at + 40 <= len(data):
    magic, outcome, _, _, _, _, width, height, length = struct.unpack_from("<8IQ", data, at)
    if magic != 0x41504b56 or outcome != 0:
        sys.exit(1)
    sizes.append((width, height))
    at += 40 + length
sys.exit(0 if at == len(data) and sizes == [(1600, 1200), (320, 240)] else 1)
PY
    echo "  exit status $status, standard error:" >&2
    sed 's/^/    /' "$scratch/picture.err" >&2
    return 1
  fi
}
check "the installed picture renderer makes both renditions under its own confinement" \
  picture_render_makes_renditions
# The installed audio renderer confines itself and converts a WAV file: its answer starts with the
# magic "VKAA" and the outcome 0 (a WAV file) of 8,000 Hz, one channel and 44 + 1,600 bytes.
audio_render_converts() {
  local request="$scratch/audio.request" answer="$scratch/audio.answer" status
  python3 - "$request" <<'PY' || return 1
import struct, sys
pcm = bytes([0x10]) * 1600
wav = (b"RIFF" + struct.pack("<I", 36 + len(pcm)) + b"WAVEfmt " +
       struct.pack("<IHHIIHH", 16, 1, 1, 8000, 8000, 1, 8) + b"data" + struct.pack("<I", len(pcm)) + pcm)
hint = b"wav"
open(sys.argv[1], "wb").write(struct.pack("<2I", 0x51414b56, len(hint)) + hint + wav)
PY
  timeout -k 5 60 "$root/usr/lib/vornakite/vornakite-audio-render" \
    <"$request" 2>"$scratch/audio.err" | cat >"$answer"
  status="${PIPESTATUS[0]}"
  if [[ "$status" != 0 ]] || ! python3 - "$answer" <<'PY'; then
import struct, sys
# A start head, the samples in parts (each a head and its bytes), then the end: the WAV file's
# length, whose header the reader writes.
data = open(sys.argv[1], "rb").read()
at, pcm, started = 0, 0, False
while at + 32 <= len(data):
    magic, outcome, _, rate, channels, _, length = struct.unpack_from("<6IQ", data, at)
    at += 32
    if magic != 0x41414b56 or (rate, channels) != (8000, 1):
        sys.exit(1)
    if outcome == 6 and not started:
        started = True
    elif outcome == 7 and started:
        pcm += length
        at += length
    else:
        sys.exit(0 if outcome == 0 and started and pcm == 3200 and length == 44 + pcm
                 and at == len(data) else 1)
sys.exit(1)
PY
    echo "  exit status $status, standard error:" >&2
    sed 's/^/    /' "$scratch/audio.err" >&2
    return 1
  fi
}
check "the installed audio renderer converts a WAV file under its own confinement" \
  audio_render_converts

# Starts the installed program as a user would, with a scratch home and no display of any kind
# (no X display, no Wayland socket: GTK would otherwise find the desktop's default socket through
# the runtime folder and show the refusal dialog, which waits for a click); the automation and TPM
# transport variables of test builds must change nothing. Should it ever wait for something all
# the same, it is stopped after two minutes and counts as failed.
run_installed() {  # run_installed <name>: status in $scratch/<name>.status, stderr in <name>.err
  local home="$scratch/home-$1" status=0
  mkdir -p "$home"
  dbus-run-session -- timeout -k 5 120 env -u DISPLAY -u WAYLAND_DISPLAY -u WAYLAND_SOCKET \
    -u XDG_RUNTIME_DIR -u GDK_BACKEND -u BROADWAY_DISPLAY HOME="$home" \
    VORNAKITE_TEST_TPM_TCTI="tabrmd:bus_type=session" VORNAKITE_TEST_AUTOMATION=1 \
    "$root/usr/bin/vornakite-app" >"$scratch/$1.out" 2>"$scratch/$1.err" </dev/null || status=$?
  echo "$status" >"$scratch/$1.status"
}
refused() {  # refused <name> <text...>: status 1 and one of the texts on standard error
  local name="$1"
  shift
  local status
  status="$(cat "$scratch/$name.status")"
  local args=()
  for text in "$@"; do args+=(-e "$text"); done
  if [[ "$status" != 1 ]] || ! grep -q -F "${args[@]}" "$scratch/$name.err"; then
    echo "  exit status $status, standard error:" >&2
    sed 's/^/    /' "$scratch/$name.err" >&2
    return 1
  fi
}

run_installed chip
check "the installed program refuses to start without a hardware security chip" \
  refused chip "virtual machine detected" "security chip not found" "security-chip access"
if grep -q hypervisor /proc/cpuinfo; then
  check "on a virtual machine the refusal says so" grep -q "in a virtual machine" "$scratch/chip.err"
fi

rm "$root/usr/lib/vornakite/web-extensions/vornakite-webext.so"
run_installed extension
check "the installed program refuses to start without its web process extension" \
  refused extension "installation incomplete"
check "the refusal names the extension's folder" \
  grep -q -x -F "$root/usr/lib/vornakite/web-extensions." "$scratch/extension.err"

echo "release_check: $passed passed, $failed failed"
((failed == 0))
