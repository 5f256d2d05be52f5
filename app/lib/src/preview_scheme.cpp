#include "vk/app/preview_scheme.hpp"

#include <mutex>
#include <optional>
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
  // The order of every preview answer: the security headers, then the app origin's access.
  return {{"Cache-Control", "no-store"},
          {"X-Content-Type-Options", "nosniff"},
          {"Content-Security-Policy", "default-src 'none'; sandbox"},
          {"Access-Control-Allow-Origin", std::string(kAppOrigin)}};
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

std::optional<std::string> decode_preview_path(std::string_view raw) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%' && i + 2 < raw.size() && hex(raw[i + 1]) >= 0 && hex(raw[i + 2]) >= 0) {
      c = static_cast<char>(hex(raw[i + 1]) * 16 + hex(raw[i + 2]));
      i += 2;
      // A decoded separator or NUL would change which segments the handler sees.
      if (c == '/' || c == '\\' || c == '\0') return std::nullopt;
    } else if (c == '\0') {
      return std::nullopt;
    }
    out += c;
  }
  return out;
}

bool serve_preview_request(std::shared_ptr<AppHandle> app, SchemeRequest request,
                           std::shared_ptr<SchemeResponder> responder) {
  // The handler sees the path decoded once; a segment that decodes to a separator or NUL is
  // refused here.
  auto path = decode_preview_path(request.path);
  if (!path) {
    SchemeResponse refused{400, preview_base_headers(), {}};
    refused.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    responder->finish(std::move(refused));
    return true;
  }
  request.path = std::move(*path);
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
