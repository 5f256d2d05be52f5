// Removes the traces the desktop keeps of this program: its entries in the recently-used list,
// thumbnails of the files only it used, and the web view's per-application folders.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vk::app {

void clean_usage_traces();

// Removes a file or folder (a link itself, never its target) unless it lies in the program's own
// data folders or the path climbs with "..".
void remove_trace_path(const std::string& path);
bool contains_marker_word(std::string_view text, const std::vector<std::string_view>& needles);
// The recently-used list with this program's entries filtered out; `removed_hrefs` receives the
// decoded href of every bookmark that was removed whole. Returns false when nothing changed.
bool filter_recently_used(const std::string& text, std::string& out,
                          std::vector<std::string>& removed_hrefs);

}  // namespace vk::app
