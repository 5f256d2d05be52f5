# The build identifier that vornakite-app and vornakite-net-helper of one build share (12 hex
# digits of the source revision, "-", the UTC configure time), and the helper's host addresses.
# Generated once at configure time, so both programs compile the same text.
set(VORNAKITE_API_BASE_URLS "https://api.vornakite.invalid" CACHE STRING
    "Semicolon list of the maker's API base URLs (scheme and host, no trailing slash)")
set(VORNAKITE_DOWNLOAD_BASE_URL "https://download.vornakite.invalid" CACHE STRING
    "The maker's download host (scheme and host, no trailing slash)")

execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE vk_revision OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE vk_git)
if(NOT vk_git EQUAL 0 OR NOT vk_revision MATCHES "^[0-9a-f]+$")
  set(vk_revision "000000000000")
endif()
string(SUBSTRING "${vk_revision}000000000000" 0 12 vk_revision)
string(TIMESTAMP vk_build_time "%Y%m%dT%H%M%SZ" UTC)
set(VK_BUILD_ID "${vk_revision}-${vk_build_time}")

set(vk_api_list "")
foreach(url IN LISTS VORNAKITE_API_BASE_URLS)
  string(APPEND vk_api_list "    \"${url}\",\n")
endforeach()
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/vk/build_info.hpp CONTENT
"// Generated at configure time; do not edit.
#pragma once

#include <string_view>

namespace vk::build {

inline constexpr std::string_view kBuildId = \"${VK_BUILD_ID}\";
inline constexpr std::string_view kApiBaseUrls[] = {
${vk_api_list}};
inline constexpr std::string_view kDownloadBaseUrl = \"${VORNAKITE_DOWNLOAD_BASE_URL}\";

}  // namespace vk::build
")
add_library(vk_build_info INTERFACE)
target_include_directories(vk_build_info INTERFACE ${CMAKE_BINARY_DIR}/generated)
