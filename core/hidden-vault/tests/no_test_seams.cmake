# Run as a CTest script in builds without test hooks: the shipped container library must carry
# none of the seams that tests use to lower the Argon2id costs or to fail at named steps.
#   cmake -DLIBRARY=<libvk_hidden_vault.a> -DNM=<nm> -P no_test_seams.cmake
execute_process(COMMAND ${NM} -C ${LIBRARY} OUTPUT_VARIABLE symbols RESULT_VARIABLE status
                ERROR_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot list the symbols of ${LIBRARY}")
endif()
set(found "")
foreach(name IN ITEMS "vk::hidden_vault::testing::" g_argon2_override g_fail_point_handler)
  string(FIND "${symbols}" "${name}" at)
  if(NOT at EQUAL -1)
    list(APPEND found "${name}")
  endif()
endforeach()
if(found)
  message(FATAL_ERROR "test seams in a build without test hooks: ${found}")
endif()
