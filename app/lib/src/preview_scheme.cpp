#include "vk/app/preview_scheme.hpp"

#include <mutex>
#include <system_error>
#include <thread>

#include "vk/app/assets.hpp"

namespace vk::app {

namespace {

std::mutex g_mutex;
PreviewHandler g_handler;

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string SchemeRequest::header(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const auto& [key, value] : headers) {
    if (lower(key) == wanted) return value;
  }
  return "";
}

std::vector<std::pair<std::string, std::string>> preview_base_headers() {
  return {{"Access-Control-Allow-Origin", std::string(kAppOrigin)},
          {"Cache-Control", "no-store"},
          {"X-Content-Type-Options", "nosniff"},
          {"Content-Security-Policy", "default-src 'none'; sandbox"}};
}

void set_preview_handler(PreviewHandler handler) {
  std::lock_guard lock(g_mutex);
  g_handler = std::move(handler);
}

PreviewHandler preview_handler() {
  std::lock_guard lock(g_mutex);
  if (g_handler) return g_handler;
  return [](std::shared_ptr<AppHandle>, SchemeRequest, std::shared_ptr<SchemeResponder> responder) {
    SchemeResponse response{404, preview_base_headers(), {}};
    response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    responder->finish(std::move(response));
  };
}

bool serve_preview_request(std::shared_ptr<AppHandle> app, SchemeRequest request,
                           std::shared_ptr<SchemeResponder> responder) {
  try {
    std::thread([app = std::move(app), request = std::move(request), responder,
                 handler = preview_handler()]() mutable {
      try {
        handler(std::move(app), std::move(request), responder);
      } catch (...) {
        responder->finish(SchemeResponse{500, preview_base_headers(), {}});
      }
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace vk::app
