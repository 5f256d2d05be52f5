# The converted-media and archive previews use the media conversions (FFmpeg behind them).
target_link_libraries(vk_app_lib PUBLIC vk::media-av)
if(VORNAKITE_TESTS)
  vk_add_test(preview_media_command_tests LABEL preview
      SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/media/media_preview_commands_test.cpp
              ${PROJECT_SOURCE_DIR}/core/media-av/tests/media_fixtures.cpp
      DEPS vk_app_lib vk_hardware PkgConfig::LIBZIP)
  target_include_directories(preview_media_command_tests PRIVATE
      ${PROJECT_SOURCE_DIR}/core/hardware/tests/tpm
      ${PROJECT_SOURCE_DIR}/core/media-av/tests)
  set_tests_properties(preview_media_command_tests PROPERTIES LABELS "media;preview;app;tpm"
      ENVIRONMENT "GTEST_FILTER=-MediaPreviewHeavy.*")
  # The full-size source bound holds more than 512 MiB at once.
  add_test(NAME preview_media_heavy_tests COMMAND preview_media_command_tests)
  set_tests_properties(preview_media_heavy_tests PROPERTIES LABELS "media;preview;app;tpm"
      ENVIRONMENT "GTEST_FILTER=MediaPreviewHeavy.*" RESOURCE_LOCK memory_heavy COST 50 TIMEOUT 600)
endif()
