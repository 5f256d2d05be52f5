# Shared build rules: warnings, sanitizers, and the helpers every component uses.

add_compile_options(-Wall -Wextra -Wpedantic)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-missing-field-initializers)
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # g++ 12 at -O2 was seen reusing a string pointer loaded before a move out of a
    # std::expected held in a std::optional, which freed the moved string twice. Code hoisting
    # is the pass that makes the stale load; keep it off rather than hunt each occurrence.
    add_compile_options(-fno-code-hoisting)
  endif()
endif()

if(VORNAKITE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(VORNAKITE_TEST_HOOKS)
  add_compile_definitions(VORNAKITE_TEST_HOOKS=1)
endif()

# vk_component_enabled(<name> <out-var>): true when VORNAKITE_COMPONENTS is empty or names it.
function(vk_component_enabled name out)
  if(VORNAKITE_COMPONENTS STREQUAL "")
    set(${out} TRUE PARENT_SCOPE)
  elseif(name IN_LIST VORNAKITE_COMPONENTS)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# vk_test_code(<target>): the target is test code. It is built with VORNAKITE_TEST_CODE_FLAGS
# (the ci preset: -Og, which compiles the test files in well under half the time of -O2 with the
# sanitizers on, and without the undefined-behaviour checks, which cost a test file another
# third of its compile time); the libraries it tests keep the build's optimisation and checks.
function(vk_test_code target)
  if(VORNAKITE_TEST_CODE_FLAGS)
    separate_arguments(flags UNIX_COMMAND "${VORNAKITE_TEST_CODE_FLAGS}")
    target_compile_options(${target} PRIVATE ${flags})
  endif()
endfunction()

# vk_add_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# Builds the static library vk_<name> (alias vk::<name>) from core/<name>/src with the public
# headers under core/<name>/include.
function(vk_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  string(REPLACE "-" "_" target_name "vk_${name}")
  if(ARG_SOURCES)
    add_library(${target_name} STATIC ${ARG_SOURCES})
    target_include_directories(${target_name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target_name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    # Headers only (so far).
    add_library(${target_name} INTERFACE)
    target_include_directories(${target_name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target_name} INTERFACE ${ARG_DEPS})
  endif()
  add_library(vk::${name} ALIAS ${target_name})
endfunction()

# vk_add_test(<name> LABEL <label> SOURCES ... [DEPS ...] [PROPERTIES ...])
# One GoogleTest binary registered with CTest. Each test case runs as its own CTest entry with a
# private HOME and XDG folders so that no test touches a real home.
function(vk_add_test name)
  if(NOT VORNAKITE_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  vk_test_code(${name})
  # A test of the application library may call commands by name: it gets the command registry
  # (above every command family) with it, and installs the table with install_commands().
  if(vk_app_lib IN_LIST ARG_DEPS OR vk::app_lib IN_LIST ARG_DEPS)
    list(PREPEND ARG_DEPS vk_app_registry)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} vk_test_support GTest::gtest GTest::gmock)
  target_compile_definitions(${name} PRIVATE
      VK_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VK_BINARY_DIR="${PROJECT_BINARY_DIR}")
  add_test(NAME ${name} COMMAND ${name})
  # The time limit only ends a hung test: the longest ones take about four minutes on a quiet
  # machine and several times that on a loaded one. A clean build has no timings of earlier runs
  # for ctest to order by: the tests that take the memory_heavy lock one after another and the
  # longest end-to-end runs carry a COST, so they start first and the run ends sooner.
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABEL}" TIMEOUT 1200 ${ARG_PROPERTIES})
endfunction()

# vk_shard_test(<name> <count>): a long GoogleTest binary registered by vk_add_test runs as <count>
# CTest entries side by side, each with its share of the cases (GoogleTest's sharding), so the
# longest binary no longer sets the length of the whole run. The first entry keeps the name; the
# others are <name>_shard<k>. Every entry has the properties the first had when this is called.
function(vk_shard_test name count)
  if(NOT VORNAKITE_TESTS OR NOT TEST ${name})
    return()
  endif()
  set(copied LABELS TIMEOUT RESOURCE_LOCK PROCESSORS SKIP_RETURN_CODE)
  foreach(property IN LISTS copied)
    get_test_property(${name} ${property} value_${property})
  endforeach()
  get_test_property(${name} ENVIRONMENT environment)
  if(NOT environment)
    set(environment)
  endif()
  math(EXPR last "${count} - 1")
  foreach(index RANGE ${last})
    if(index EQUAL 0)
      set(entry ${name})
    else()
      math(EXPR number "${index} + 1")
      set(entry ${name}_shard${number})
      add_test(NAME ${entry} COMMAND ${name})
      foreach(property IN LISTS copied)
        if(value_${property})
          set_tests_properties(${entry} PROPERTIES ${property} "${value_${property}}")
        endif()
      endforeach()
    endif()
    set(shard_environment ${environment})
    list(APPEND shard_environment GTEST_TOTAL_SHARDS=${count} GTEST_SHARD_INDEX=${index})
    set_tests_properties(${entry} PROPERTIES ENVIRONMENT "${shard_environment}")
  endforeach()
endfunction()

# vk_glob_component(<name> [DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...] [TEST_LABEL label])
# The usual component: every src/*.cpp into vk_<name>, every tests/*_test.cpp into one test
# binary <name>_tests labelled with the component's name. Tests that need a rig of their own
# (TPM, display, bus) live in tests/<label>/ and are registered by the component explicitly.
function(vk_glob_component name)
  cmake_parse_arguments(ARG "" "TEST_LABEL" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  vk_add_library(${name} SOURCES ${sources} DEPS ${ARG_DEPS} PRIVATE_DEPS ${ARG_PRIVATE_DEPS})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  if(tests)
    if(NOT ARG_TEST_LABEL)
      set(ARG_TEST_LABEL ${name})
    endif()
    string(REPLACE "-" "_" lib "vk_${name}")
    vk_add_test(${name}_tests LABEL ${ARG_TEST_LABEL} SOURCES ${tests} DEPS ${lib} ${ARG_TEST_DEPS})
  endif()
endfunction()

# vk_glob_fuzzers(<deps...>): every fuzz/<name>_fuzz.cpp of the component becomes a libFuzzer
# target <name>_fuzz with the seed corpus fuzz/corpus/<name>/ (when present), 60 seconds in CTest.
function(vk_glob_fuzzers)
  if(NOT VORNAKITE_FUZZ)
    return()
  endif()
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
  foreach(source IN LISTS fuzzers)
    get_filename_component(target ${source} NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" stem ${target})
    set(corpus "${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${stem}")
    if(EXISTS ${corpus})
      vk_add_fuzzer(${target} SOURCES ${source} DEPS ${ARGN} CORPUS ${corpus})
    else()
      vk_add_fuzzer(${target} SOURCES ${source} DEPS ${ARGN})
    endif()
  endforeach()
endfunction()

# vk_without_sanitizers(<target>): the target is built without the sanitizers in every preset. The
# render programs confine themselves with an address space limit, which the sanitizers' shadow
# memory cannot live under; they and what is compiled again for them are built so.
function(vk_without_sanitizers target)
  foreach(property COMPILE_OPTIONS LINK_OPTIONS)
    get_target_property(options ${target} ${property})
    if(options)
      list(FILTER options EXCLUDE REGEX "sanitize")
      set_target_properties(${target} PROPERTIES ${property} "${options}")
    endif()
  endforeach()
  target_compile_options(${target} PRIVATE -fno-sanitize=all)
endfunction()
