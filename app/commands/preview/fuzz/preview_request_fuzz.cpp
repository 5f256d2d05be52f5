// The preview scheme's Range and path handling: the first line is the Range value, the rest the
// request path; the handler runs against a state holding one cached token.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "preview/preview_commands.hpp"

namespace {

std::shared_ptr<vk::app::AppState> make_state() {
  auto state = std::make_shared<vk::app::AppState>();
  (void)state->is_unlocked.with([](bool& v) { v = true; });
  (void)state->unlocked_ark.with([](std::optional<vk::memory::SecretBuffer>& ark) {
    ark = vk::memory::alloc_secret_buffer(32);
  });
  const std::vector<std::uint8_t> bytes(1000, 7);
  (void)vk::app::store_preview_cache(*state, 0, "key", "image/png", bytes);
  vk::app::PreviewToken t;
  t.id = "tok";
  t.mime_type = "image/png";
  t.preview_mode = vk::app::PreviewMode::Image;
  t.size_bytes = 1000;
  t.stream_len = 1000;
  t.cache_key = "key";
  t.last_used = state->clock.monotonic();
  (void)vk::app::register_preview_token(*state, 0, "tok", t);
  return state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto state = make_state();
  const std::string input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  const std::string range = input.substr(0, newline);
  const std::string path = newline == std::string::npos ? "/media/tok" : input.substr(newline + 1);
  for (const std::uint64_t total : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1000},
                                    ~std::uint64_t{0}}) {
    if (auto r = vk::app::parse_preview_range(range, total)) {
      if (r->first > r->second || r->second >= total) __builtin_trap();
    }
  }
  vk::app::SchemeRequest request;
  request.method = "GET";
  request.path = path;
  request.headers.emplace_back("Range", range);
  const auto response = vk::app::handle_preview_request(*state, request);
  if (response.body.size() > 1000) __builtin_trap();
  return 0;
}
