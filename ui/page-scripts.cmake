# Builds the scripts that the window's shell injects into its web view (the page bridge and the
# sealed channel, from ui/src/shell, each one self-contained) with the interface's own bundler
# into ${CMAKE_BINARY_DIR}/ui-page-scripts (ui/scripts/build-page-scripts.mjs says which files).
# Their names are fixed, so they are built with the program rather than while configuring.
#
# After include(): VK_PAGE_SCRIPTS_DIR names the folder and the target vk_page_scripts builds it.
include_guard(GLOBAL)

find_program(VK_NODE node)
set(vk_page_scripts_ui ${CMAKE_CURRENT_LIST_DIR})
if(NOT VK_NODE OR NOT EXISTS ${vk_page_scripts_ui}/node_modules/.bin/vite)
  message(FATAL_ERROR
      "The shell's page scripts cannot be built: the npm packages of ui/ are not installed. "
      "Run scripts/setup (it runs npm ci in ui/), then configure again.")
endif()

set(VK_PAGE_SCRIPTS_DIR ${CMAKE_BINARY_DIR}/ui-page-scripts CACHE INTERNAL "")
set(vk_page_scripts_outputs)
foreach(file page-bridge.js channel.js channel-test-hooks.js channel-cost.js)
  list(APPEND vk_page_scripts_outputs ${VK_PAGE_SCRIPTS_DIR}/${file})
endforeach()
file(GLOB vk_page_scripts_sources CONFIGURE_DEPENDS ${vk_page_scripts_ui}/src/shell/*)
add_custom_command(
    OUTPUT ${vk_page_scripts_outputs}
    COMMAND ${CMAKE_COMMAND} -E env VK_PAGE_SCRIPTS_OUT_DIR=${VK_PAGE_SCRIPTS_DIR}
            ${VK_NODE} ${vk_page_scripts_ui}/scripts/build-page-scripts.mjs
    WORKING_DIRECTORY ${vk_page_scripts_ui}
    DEPENDS ${vk_page_scripts_sources} ${vk_page_scripts_ui}/scripts/build-page-scripts.mjs
            ${vk_page_scripts_ui}/package-lock.json
    COMMENT "Building the shell's page scripts into ${VK_PAGE_SCRIPTS_DIR}"
    VERBATIM)
add_custom_target(vk_page_scripts DEPENDS ${vk_page_scripts_outputs})
