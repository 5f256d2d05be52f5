# Run as a CTest script in builds without test hooks: the shipped library must carry none of the
# seams that tests use to lower the PIN key cost, swap the TPM transport or count primary keys.
#   cmake -DLIBRARY=<libvk_hardware.a> -DNM=<nm> -P no_test_seams.cmake
execute_process(COMMAND ${NM} -C ${LIBRARY} OUTPUT_VARIABLE symbols RESULT_VARIABLE status
                ERROR_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot list the symbols of ${LIBRARY}")
endif()
set(found "")
foreach(name IN ITEMS "vk::hardware::testing::" g_memory_kib g_fixed_passes
                      g_primary_keys_created g_create_primary_sent g_primary_creation_delay_ms
                      g_policy_override)
  string(FIND "${symbols}" "${name}" at)
  if(NOT at EQUAL -1)
    list(APPEND found "${name}")
  endif()
endforeach()
if(found)
  message(FATAL_ERROR "test seams in a build without test hooks: ${found}")
endif()
