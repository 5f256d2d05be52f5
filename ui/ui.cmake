# Builds the web interface (ui/dist) with npm for the targets that embed it.
#
# include(${PROJECT_SOURCE_DIR}/ui/ui.cmake) before looking at ui/dist: when the folder is
# missing and npm and the installed packages are present, it is built once while configuring, so
# that the folder can be listed; the target vk_ui_dist rebuilds it whenever a source of the
# interface changes. File names in ui/dist are stable across builds.
include_guard(GLOBAL)

set(VK_UI_DIR ${CMAKE_CURRENT_LIST_DIR})
set(VK_UI_DIST_DIR ${VK_UI_DIR}/dist)
find_program(VK_NPM npm)

if(VK_NPM AND EXISTS ${VK_UI_DIR}/node_modules/.bin/vite)
  if(NOT EXISTS ${VK_UI_DIST_DIR}/index.html)
    message(STATUS "Building the web interface (npm run build)")
    execute_process(
        COMMAND ${VK_NPM} run build --silent
        WORKING_DIRECTORY ${VK_UI_DIR}
        RESULT_VARIABLE vk_ui_build_result
        OUTPUT_QUIET)
    if(NOT vk_ui_build_result EQUAL 0)
      message(WARNING "Building the web interface failed; ui/dist is not available")
    endif()
  endif()
  file(GLOB_RECURSE vk_ui_sources CONFIGURE_DEPENDS
      ${VK_UI_DIR}/src/* ${VK_UI_DIR}/public/* ${VK_UI_DIR}/guides/*)
  set(vk_ui_stamp ${CMAKE_BINARY_DIR}/vk_ui_dist.stamp)
  add_custom_command(
      OUTPUT ${vk_ui_stamp}
      COMMAND ${VK_NPM} run build --silent
      COMMAND ${CMAKE_COMMAND} -E touch ${vk_ui_stamp}
      WORKING_DIRECTORY ${VK_UI_DIR}
      DEPENDS ${vk_ui_sources} ${VK_UI_DIR}/index.html ${VK_UI_DIR}/vite.config.ts
              ${VK_UI_DIR}/package-lock.json ${VK_UI_DIR}/scripts/render-guides.mjs
      COMMENT "Building the web interface"
      VERBATIM)
  if(NOT TARGET vk_ui_dist)
    add_custom_target(vk_ui_dist DEPENDS ${vk_ui_stamp})
  endif()
endif()
