// Host paths of files dropped on the window, read from the drop's "text/uri-list" (RFC 2483):
// only file addresses of this computer (no host or "localhost"), percent-decoded.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vk::app {

// Lines that are empty or comments ("#") are skipped, and so is any address that is not a local
// file address, whose escapes are malformed or decode to "/" or NUL, or whose path is not absolute.
std::vector<std::string> host_paths_from_uri_list(std::string_view list);

}  // namespace vk::app
