# Test builds only: the web interface built a second time with the crypto wallets page switched on
# (VITE_VK_CRYPTO_WALLETS=1) into a folder of the build tree, for the second test program that
# embeds it (and with it the camera). Defines VK_UI_CRYPTO_DIST_DIR when the folder exists and the
# target vk_ui_dist_crypto that rebuilds it whenever a source of the interface changes.
include_guard(GLOBAL)

set(VK_UI_CRYPTO_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR})
set(VK_UI_CRYPTO_DIST_DIR ${CMAKE_BINARY_DIR}/ui-dist-crypto)
find_program(VK_NPM npm)

if(VK_NPM AND EXISTS ${VK_UI_CRYPTO_SOURCE_DIR}/node_modules/.bin/vite)
  set(vk_ui_crypto_env VITE_VK_CRYPTO_WALLETS=1 VK_UI_OUT_DIR=${VK_UI_CRYPTO_DIST_DIR})
  if(NOT EXISTS ${VK_UI_CRYPTO_DIST_DIR}/index.html)
    message(STATUS "Building the web interface with the crypto wallets page (npm run build)")
    execute_process(
        COMMAND ${CMAKE_COMMAND} -E env ${vk_ui_crypto_env} ${VK_NPM} run build --silent
        WORKING_DIRECTORY ${VK_UI_CRYPTO_SOURCE_DIR}
        RESULT_VARIABLE vk_ui_crypto_result
        OUTPUT_QUIET)
    if(NOT vk_ui_crypto_result EQUAL 0)
      message(WARNING "Building the interface with the crypto wallets page failed")
    endif()
  endif()
  file(GLOB_RECURSE vk_ui_crypto_sources CONFIGURE_DEPENDS
      ${VK_UI_CRYPTO_SOURCE_DIR}/src/* ${VK_UI_CRYPTO_SOURCE_DIR}/public/*
      ${VK_UI_CRYPTO_SOURCE_DIR}/guides/*)
  set(VK_UI_CRYPTO_STAMP ${CMAKE_BINARY_DIR}/vk_ui_dist_crypto.stamp)
  add_custom_command(
      OUTPUT ${VK_UI_CRYPTO_STAMP}
      COMMAND ${CMAKE_COMMAND} -E env ${vk_ui_crypto_env} ${VK_NPM} run build --silent
      COMMAND ${CMAKE_COMMAND} -E touch ${VK_UI_CRYPTO_STAMP}
      WORKING_DIRECTORY ${VK_UI_CRYPTO_SOURCE_DIR}
      DEPENDS ${vk_ui_crypto_sources} ${VK_UI_CRYPTO_SOURCE_DIR}/index.html
              ${VK_UI_CRYPTO_SOURCE_DIR}/vite.config.ts ${VK_UI_CRYPTO_SOURCE_DIR}/package-lock.json
      COMMENT "Building the web interface with the crypto wallets page"
      VERBATIM)
  if(NOT TARGET vk_ui_dist_crypto)
    add_custom_target(vk_ui_dist_crypto DEPENDS ${VK_UI_CRYPTO_STAMP})
  endif()
endif()
