# Every external library, looked up once here. Components link the imported targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(OPENSSL REQUIRED IMPORTED_TARGET libcrypto)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
# fmt is used header-only so that the fuzz build (libc++) and the normal build (libstdc++) agree.
find_path(VK_FMT_INCLUDE fmt/format.h REQUIRED)
add_library(vk_fmt INTERFACE)
target_include_directories(vk_fmt SYSTEM INTERFACE ${VK_FMT_INCLUDE})
target_compile_definitions(vk_fmt INTERFACE FMT_HEADER_ONLY=1)

# Optional look-ups: the components that need them say so with vk_require().
pkg_check_modules(SECP256K1 QUIET IMPORTED_TARGET libsecp256k1)
pkg_check_modules(ICU QUIET IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(SPNG QUIET IMPORTED_TARGET spng)
pkg_check_modules(LIBPNG QUIET IMPORTED_TARGET libpng)
# Preview pictures and PDF pages (core/media).
pkg_check_modules(LIBJPEG QUIET IMPORTED_TARGET libjpeg)
pkg_check_modules(LIBWEBP QUIET IMPORTED_TARGET libwebp libwebpdemux)
pkg_check_modules(LIBTIFF QUIET IMPORTED_TARGET libtiff-4)
pkg_check_modules(GDK_PIXBUF QUIET IMPORTED_TARGET gdk-pixbuf-2.0)
pkg_check_modules(POPPLER QUIET IMPORTED_TARGET poppler-glib cairo poppler)
find_library(VK_GIF_LIBRARY gif)
find_path(VK_GIF_INCLUDE gif_lib.h)
pkg_check_modules(ZLIB QUIET IMPORTED_TARGET zlib)
pkg_check_modules(LIBDEFLATE QUIET IMPORTED_TARGET libdeflate)
pkg_check_modules(TSS2 QUIET IMPORTED_TARGET tss2-esys tss2-tctildr tss2-mu tss2-rc)
pkg_check_modules(FIDO2 QUIET IMPORTED_TARGET libfido2)
pkg_check_modules(HIDAPI QUIET IMPORTED_TARGET hidapi-hidraw)
pkg_check_modules(UDEV QUIET IMPORTED_TARGET libudev)
pkg_check_modules(GTK3 QUIET IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT QUIET IMPORTED_TARGET webkit2gtk-4.1)
# Display tests: the pointer of a real drag and drop.
pkg_check_modules(XTST QUIET IMPORTED_TARGET xtst x11)
pkg_check_modules(SOUP3 QUIET IMPORTED_TARGET libsoup-3.0)
pkg_check_modules(GIO QUIET IMPORTED_TARGET gio-2.0 gio-unix-2.0)
pkg_check_modules(CURL QUIET IMPORTED_TARGET libcurl)
pkg_check_modules(FFMPEG QUIET IMPORTED_TARGET libavformat libavcodec libavutil)
pkg_check_modules(LIBZIP QUIET IMPORTED_TARGET libzip)
# The render programs' system call filter.
pkg_check_modules(SECCOMP QUIET IMPORTED_TARGET libseccomp)
find_package(nlohmann_json 3 QUIET)

function(vk_require var what)
  if(NOT ${var}_FOUND)
    message(FATAL_ERROR "${what} is missing: run scripts/setup")
  endif()
endfunction()

# BLAKE3: the official C implementation as Debian ships it with the source of its Rust crate.
# It is built from the installed location (never copied into the tree), with its SIMD variants.
file(GLOB VK_BLAKE3_DIRS LIST_DIRECTORIES true "/usr/share/cargo/registry/blake3-*/c")
list(SORT VK_BLAKE3_DIRS)
list(POP_BACK VK_BLAKE3_DIRS VK_BLAKE3_DIR)
if(NOT VK_BLAKE3_DIR OR NOT EXISTS "${VK_BLAKE3_DIR}/blake3.c")
  message(FATAL_ERROR "BLAKE3 C sources (librust-blake3-dev) are missing: run scripts/setup")
endif()
enable_language(ASM)
add_library(vk_blake3 STATIC
    ${VK_BLAKE3_DIR}/blake3.c
    ${VK_BLAKE3_DIR}/blake3_dispatch.c
    ${VK_BLAKE3_DIR}/blake3_portable.c
    ${VK_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
    ${VK_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
    ${VK_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
    ${VK_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(vk_blake3 SYSTEM PUBLIC ${VK_BLAKE3_DIR})
target_compile_options(vk_blake3 PRIVATE -w -O3)
# The sanitizers add nothing to vendor assembly and slow every hash; keep them off here.
set_source_files_properties(
    ${VK_BLAKE3_DIR}/blake3.c ${VK_BLAKE3_DIR}/blake3_dispatch.c ${VK_BLAKE3_DIR}/blake3_portable.c
    TARGET_DIRECTORY vk_blake3 PROPERTIES COMPILE_OPTIONS "-fno-sanitize=all")
