# Run as a CTest script: the layers of the program, from the bottom up.
#   app/state, app/lib     the application state and the shell library;
#   app/services/<name>    what more than one command family calls (backup writing, recovery, ...);
#   app/commands/<family>  the command bodies, one folder per family;
#   app/registry           the command table above every family.
# Nothing below the families (nor a test rig that several families' tests share) includes a
# family's header, and no family includes another family's header: a family's headers are included
# as "<family>/<name>.hpp" or "commands/<family>/...", and reached through a relative include
# ("../") or an include folder named in a CMake file as well. What a second family needs moves down
# into a service.
#   cmake -DAPP_DIR=<source>/app -P layering.cmake
file(GLOB entries LIST_DIRECTORIES true RELATIVE ${APP_DIR}/commands ${APP_DIR}/commands/*)
set(families "")
foreach(entry IN LISTS entries)
  if(IS_DIRECTORY ${APP_DIR}/commands/${entry})
    list(APPEND families ${entry})
  endif()
endforeach()
if(NOT families)
  message(FATAL_ERROR "no command family found under ${APP_DIR}/commands")
endif()
list(JOIN families "|" family_pattern)
set(include_pattern "^[ \t]*#[ \t]*include[ \t]*[\"<](commands/)?(${family_pattern})/")
set(relative_pattern "^[ \t]*#[ \t]*include[ \t]*\"\\.\\./")

# The family a line's include names.
function(included_family line out)
  string(REGEX MATCH "[\"<](commands/)?([a-z0-9_]+)/" head "${line}")
  string(REGEX REPLACE "^[\"<](commands/)?([a-z0-9_]+)/$" "\\2" family "${head}")
  set(${out} ${family} PARENT_SCOPE)
endfunction()

# The families whose folders a line of a CMake file in `dir` names: app/commands/<family>, or a
# "../<family>" path taken from a family's own folder.
function(named_families line dir out)
  set(named "")
  string(REGEX MATCHALL "commands/[a-z0-9_]+" paths "${line}")
  foreach(path IN LISTS paths)
    string(REGEX REPLACE "^commands/" "" family "${path}")
    list(APPEND named ${family})
  endforeach()
  string(REGEX MATCHALL "(SOURCE|LIST)_DIR}/\\.\\./[a-z0-9_]+" paths "${line}")
  foreach(path IN LISTS paths)
    string(REGEX REPLACE "^.*/\\.\\./" "" sibling "${path}")
    get_filename_component(resolved ${dir}/../${sibling} ABSOLUTE)
    string(FIND "${resolved}" "${APP_DIR}/commands/" at)
    if(at EQUAL 0)
      list(APPEND named ${sibling})
    endif()
  endforeach()
  set(${out} ${named} PARENT_SCOPE)
endfunction()

# Where the relative includes of `source` land: the absolute paths, one per include line.
function(relative_targets source out_lines out_paths)
  get_filename_component(source_dir ${source} DIRECTORY)
  file(STRINGS ${source} relative REGEX "${relative_pattern}")
  set(lines "")
  set(paths "")
  foreach(line IN LISTS relative)
    string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" target "${line}")
    get_filename_component(resolved ${source_dir}/${target} ABSOLUTE)
    list(APPEND lines "${line}")
    list(APPEND paths "${resolved}")
  endforeach()
  set(${out_lines} "${lines}" PARENT_SCOPE)
  set(${out_paths} "${paths}" PARENT_SCOPE)
endfunction()

# The lines of `source` that reach a family other than `own` (empty below the families), added to
# `found`.
function(check_source source own)
  file(RELATIVE_PATH name ${APP_DIR} ${source})
  get_filename_component(source_dir ${source} DIRECTORY)
  set(reached "")
  if(source MATCHES "(/CMakeLists\\.txt|\\.cmake)$")
    file(STRINGS ${source} lines)
    foreach(line IN LISTS lines)
      named_families("${line}" ${source_dir} named)
      list(REMOVE_ITEM named "${own}")
      if(named)
        list(APPEND reached "${line}")
      endif()
    endforeach()
  else()
    file(STRINGS ${source} includes REGEX "${include_pattern}")
    foreach(line IN LISTS includes)
      included_family("${line}" other)
      if(NOT other STREQUAL own)
        list(APPEND reached "${line}")
      endif()
    endforeach()
    relative_targets(${source} lines paths)
    foreach(line resolved IN ZIP_LISTS lines paths)
      string(FIND "${resolved}" "${APP_DIR}/commands/" into_commands)
      string(FIND "${resolved}" "${APP_DIR}/commands/${own}/" into_own)
      if(into_commands EQUAL 0 AND (own STREQUAL "" OR NOT into_own EQUAL 0))
        list(APPEND reached "${line}")
      endif()
    endforeach()
  endif()
  set(listed "${found}")
  foreach(line IN LISTS reached)
    string(APPEND listed "\n  app/${name}: ${line}")
  endforeach()
  set(found "${listed}" PARENT_SCOPE)
endfunction()

set(found "")
# Below the families, and the shared rigs: no family at all.
file(GLOB_RECURSE sources ${APP_DIR}/lib/* ${APP_DIR}/state/* ${APP_DIR}/services/*
    ${APP_DIR}/tests/rigs/*)
foreach(source IN LISTS sources)
  check_source(${source} "")
endforeach()
# A family: its own headers only.
foreach(family IN LISTS families)
  file(GLOB_RECURSE sources ${APP_DIR}/commands/${family}/*)
  foreach(source IN LISTS sources)
    check_source(${source} ${family})
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "a layer includes a command family's header it may not:${found}")
endif()
