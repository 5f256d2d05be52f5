// Outside text the shell parses: the desktop's recently-used list (written by every program of
// the session), file names met by the leftover sweep, page addresses and asset requests.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vk/app/assets.hpp"
#include "vk/app/temp_sweep.hpp"
#include "vk/app/usage_traces.hpp"

namespace {

const unsigned char kPage[] = "<html></html>";
const vk::app::Asset kTable[] = {
    {"a.js", "text/javascript; charset=utf-8", {kPage, 1}, {}, ""},
    {"index.html", "text/html; charset=utf-8", {kPage, sizeof kPage - 1}, {}, "'sha256-A='"},
    {"setup.html", "text/html; charset=utf-8", {kPage, sizeof kPage - 1}, {}, ""},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string out;
  std::vector<std::string> hrefs;
  const bool changed = vk::app::filter_recently_used(text, out, hrefs);
  // Filtering only ever leaves text out.
  if (out.size() > text.size()) __builtin_trap();
  if (!changed && out != text) __builtin_trap();
  (void)vk::app::leftover_target_name(text);
  (void)vk::app::allow_navigation(text);
  const auto answer = vk::app::resolve_asset(kTable, "'sha256-B='", text);
  if (answer.asset == nullptr) __builtin_trap();
  (void)vk::app::contains_marker_word(text, {"vornakite", "vornakite-app"});
  return 0;
}
