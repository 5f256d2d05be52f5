# Builds the web interface with npm into the build folder, for the targets that embed it.
#
# Each build folder has its own copy (${CMAKE_BINARY_DIR}/ui-dist), so that two builds configured
# from one checkout never rebuild the interface under each other; vite's own cache folder, which
# holds its lock against a second run of one build, is kept beside each copy, so that two build
# folders build at the same time. Nothing is written into ui/ but the caches kept in
# ui/node_modules (the spoken guides, whose files appear there only whole). The folder is built once while configuring, because
# the packing lists its files then (file names are stable across builds), and the target
# vk_ui_dist rebuilds it whenever a source of the interface changes.
#
# After include(): VK_UI_DIST_DIR names the folder and VK_UI_STAMP the file its rebuilds touch.
# A configuration that embeds the interface and cannot build it stops, naming the step to take.
include_guard(GLOBAL)

set(VK_UI_DIR ${CMAKE_CURRENT_LIST_DIR} CACHE INTERNAL "")
find_program(VK_NODE node)

# vk_ui_build(<target> OUT_DIR <folder> STAMP <file> [NO_TYPECHECK] [ENV <name=value>...])
# The steps of the interface's own build (package.json "build") one by one, so that the type
# check writes no build-info file into ui/ and every output goes to <folder>.
function(vk_ui_build target)
  cmake_parse_arguments(ARG "NO_TYPECHECK" "OUT_DIR;STAMP" "ENV" ${ARGN})
  if(NOT VK_NODE OR NOT EXISTS ${VK_UI_DIR}/node_modules/.bin/vite)
    message(FATAL_ERROR
        "The web interface cannot be built: its npm packages are not installed in ui/. "
        "Run scripts/setup (it runs npm ci in ui/), then configure again.")
  endif()
  set(env ${CMAKE_COMMAND} -E env VK_UI_OUT_DIR=${ARG_OUT_DIR} VK_UI_CACHE_DIR=${ARG_OUT_DIR}.vite
      ${ARG_ENV})
  set(typecheck ${VK_NODE} ${VK_UI_DIR}/node_modules/.bin/tsc -p ${VK_UI_DIR}/tsconfig.json --noEmit)
  set(bundle ${env} ${VK_NODE} ${VK_UI_DIR}/node_modules/.bin/vite build --logLevel error)
  set(guides ${env} ${VK_NODE} ${VK_UI_DIR}/scripts/render-guides.mjs)
  set(steps bundle guides)
  if(NOT ARG_NO_TYPECHECK)
    set(steps typecheck ${steps})
  endif()

  if(NOT EXISTS ${ARG_OUT_DIR}/index.html)
    message(STATUS "Building the web interface into ${ARG_OUT_DIR}")
    foreach(step IN LISTS steps)
      execute_process(COMMAND ${${step}} WORKING_DIRECTORY ${VK_UI_DIR}
                      RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
      if(NOT result EQUAL 0)
        string(STRIP "${output}" output)
        # The step's own words first, then what they mean for the one who configures.
        if(output MATCHES "Found another Vite build process")
          # The folder belongs to the build under way: it is left alone.
          set(cause "The web interface is already being built into ${ARG_OUT_DIR} by another "
                    "configure or build of this build folder. Wait until it has ended, then "
                    "configure again.")
        else()
          file(REMOVE_RECURSE ${ARG_OUT_DIR})
          if(output MATCHES "Cannot find (module|package)|ERR_MODULE_NOT_FOUND|MODULE_NOT_FOUND")
            set(cause "The npm packages of ui/ are missing or out of date: run scripts/setup "
                      "(it runs npm ci in ui/), then configure again.")
          else()
            set(cause "The output above says why.")
          endif()
        endif()
        string(JOIN "" cause ${cause})
        message(FATAL_ERROR
            "Building the web interface into ${ARG_OUT_DIR} failed at its ${step} step:\n"
            "${output}\n${cause}")
      endif()
    endforeach()
    # Built from the sources as they are now: the first build need not build it again.
    file(TOUCH ${ARG_STAMP})
  endif()

  set(commands)
  foreach(step IN LISTS steps)
    list(APPEND commands COMMAND ${${step}})
  endforeach()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${VK_UI_DIR}/src/* ${VK_UI_DIR}/public/* ${VK_UI_DIR}/guides/*)
  add_custom_command(
      OUTPUT ${ARG_STAMP}
      ${commands}
      COMMAND ${CMAKE_COMMAND} -E touch ${ARG_STAMP}
      WORKING_DIRECTORY ${VK_UI_DIR}
      DEPENDS ${sources} ${VK_UI_DIR}/index.html ${VK_UI_DIR}/vite.config.ts
              ${VK_UI_DIR}/tsconfig.json ${VK_UI_DIR}/package-lock.json
              ${VK_UI_DIR}/scripts/render-guides.mjs
      COMMENT "Building the web interface into ${ARG_OUT_DIR}"
      VERBATIM)
  add_custom_target(${target} DEPENDS ${ARG_STAMP})
endfunction()

# Cached, so that every folder of the project sees them (the file is read once).
set(VK_UI_DIST_DIR ${CMAKE_BINARY_DIR}/ui-dist CACHE INTERNAL "")
set(VK_UI_STAMP ${CMAKE_BINARY_DIR}/vk_ui_dist.stamp CACHE INTERNAL "")
vk_ui_build(vk_ui_dist OUT_DIR ${VK_UI_DIST_DIR} STAMP ${VK_UI_STAMP})
