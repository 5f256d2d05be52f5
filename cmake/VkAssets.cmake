# vk_embed_assets(<target> DIR <folder> [CRYPTO_WALLETS] [DEPENDS <files that rebuild the folder>...])
# Turns a folder of built files into a static library: one assembler file that pulls every file in
# with .incbin, and a table sorted by path with media type, size, SHA-256 and, for pages, the hash
# sources of their inline scripts (for the content security policy). The table is reached through
# vk::app::embedded_assets() (vk/app/assets.hpp). CRYPTO_WALLETS marks a folder built with the
# crypto wallets page switched on (VITE_VK_CRYPTO_WALLETS=1): the program embedding it may use the
# camera.
function(vk_embed_assets target)
  cmake_parse_arguments(ARG "CRYPTO_WALLETS" "DIR" "DEPENDS" ${ARGN})
  set(mark "")
  if(ARG_CRYPTO_WALLETS)
    set(mark crypto-wallets)
  endif()
  if(NOT IS_DIRECTORY "${ARG_DIR}")
    message(FATAL_ERROR "vk_embed_assets: ${ARG_DIR} is not a folder")
  endif()
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${ARG_DIR}/*")
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/${target})
  set(asm ${out_dir}/assets.S)
  set(table ${out_dir}/assets_table.cpp)
  add_custom_command(
      OUTPUT ${asm} ${table}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
      COMMAND vk-asset-pack ${ARG_DIR} ${asm} ${table} ${mark}
      DEPENDS vk-asset-pack ${files} ${ARG_DEPENDS}
      COMMENT "Packing the interface files of ${ARG_DIR}"
      VERBATIM)
  set_source_files_properties(${asm} PROPERTIES LANGUAGE ASM)
  add_library(${target} STATIC ${asm} ${table})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/app/lib/include)
endfunction()
