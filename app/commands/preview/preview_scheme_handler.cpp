// The preview scheme's handler: GET and HEAD of /media/<token>, single byte ranges, at most
// 32 MiB per answer, from the converted stream, the byte cache, the window cache or the vault.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>

#include "preview/preview_commands.hpp"
#include "vk/app/assets.hpp"

namespace vk::app {

namespace {

constexpr std::string_view kNotAvailable = "Preview not available";

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// An unsigned decimal with an optional leading "+", digits only, no overflow.
std::optional<std::uint64_t> parse_range_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// Exposed for the range tests and the fuzz target through the family header's declaration.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_preview_range(std::string_view value,
                                                                           std::uint64_t total) {
  for (unsigned char c : value) {
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return std::nullopt;
  }
  constexpr std::string_view kUnit = "bytes=";
  if (!value.starts_with(kUnit)) return std::nullopt;
  const std::string_view rest = value.substr(kUnit.size());
  if (rest.find(',') != std::string_view::npos) return std::nullopt;
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view first = rest.substr(0, dash);
  const std::string_view last = rest.substr(dash + 1);
  if (first.empty()) {
    const auto n = parse_range_number(last);
    if (!n || *n == 0 || total == 0) return std::nullopt;
    return std::pair{total - std::min(*n, total), total - 1};
  }
  const auto a = parse_range_number(first);
  if (!a || *a >= total) return std::nullopt;
  if (last.empty()) return std::pair{*a, total - 1};
  const auto b = parse_range_number(last);
  if (!b || *b < *a) return std::nullopt;
  return std::pair{*a, std::min(*b, total - 1)};
}

namespace {

void add_security_headers(SchemeResponse& response) {
  response.headers.emplace_back("Cache-Control", "no-store");
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  response.headers.emplace_back("Content-Security-Policy", "default-src 'none'; sandbox");
}

void add_origin_header(SchemeResponse& response) {
  response.headers.emplace_back("Access-Control-Allow-Origin", std::string(kAppOrigin));
}

// The token text of a request path ("/media/<token>", leading slashes dropped, no query).
std::optional<std::string> token_of(const SchemeRequest& request) {
  std::string_view path = request.path;
  if (path.empty() && !request.uri.empty()) {
    // Only the URI was given: skip "scheme://host".
    std::string_view uri = request.uri;
    if (auto scheme = uri.find("://"); scheme != std::string_view::npos) {
      uri.remove_prefix(scheme + 3);
      const auto slash = uri.find('/');
      uri = slash == std::string_view::npos ? std::string_view{} : uri.substr(slash);
    }
    path = uri;
  }
  if (auto query = path.find_first_of("?#"); query != std::string_view::npos) {
    path = path.substr(0, query);
  }
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  constexpr std::string_view kPrefix = "media/";
  if (!path.starts_with(kPrefix)) return std::nullopt;
  return std::string(path.substr(kPrefix.size()));
}

std::optional<std::uint64_t> window_cache_limit(PreviewMode mode) {
  switch (mode) {
    case PreviewMode::Audio: return 262'144;
    case PreviewMode::Video: return 1'048'576;
    case PreviewMode::Pdf: return 524'288;
    default: return std::nullopt;
  }
}

bool served_by_scheme(PreviewMode mode) {
  return mode == PreviewMode::Image || mode == PreviewMode::Audio || mode == PreviewMode::Video ||
         mode == PreviewMode::Pdf;
}

}  // namespace

SchemeResponse preview_error_response(int status, std::string_view text, bool with_range,
                                      std::uint64_t total) {
  SchemeResponse response;
  response.status = status;
  response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  add_security_headers(response);
  if (with_range) response.headers.emplace_back("Content-Range", "bytes */" + std::to_string(total));
  add_origin_header(response);
  response.body.assign(text.begin(), text.end());
  return response;
}

SchemeResponse handle_preview_request(AppState& state, const SchemeRequest& request) {
  const bool head = request.method == "HEAD";
  if (request.method != "GET" && !head) {
    return preview_error_response(405, "Method not allowed", false, 0);
  }
  const auto token_text = token_of(request);
  if (!token_text) return preview_error_response(404, "Preview not found", false, 0);

  std::uint64_t total = 0;
  if (auto token = resolve_preview_token(state, *token_text)) {
    total = token->stream_len.value_or(token->size_bytes);
  }

  const std::string range_header = request.header("range");
  bool has_range = false;
  for (const auto& [name, value] : request.headers) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "range") {
      has_range = true;
      break;
    }
  }
  std::uint64_t start = 0;
  std::uint64_t end = total == 0 ? 0 : total - 1;
  if (has_range) {
    const auto range = parse_preview_range(range_header, total);
    if (!range) return preview_error_response(416, "Invalid range", true, total);
    start = range->first;
    end = range->second;
  }
  const auto not_available = [&] { return preview_error_response(404, kNotAvailable, true, total); };

  if (!require_unlocked(state)) return not_available();
  const std::uint64_t generation = state.preview_generation.load();
  auto token = resolve_preview_token(state, *token_text);
  if (!token || !served_by_scheme(token->preview_mode)) return not_available();

  vk::memory::SecureBytes body;
  std::uint64_t requested = 0;
  if (total != 0) {
    if (end - start >= kMaxPreviewAnswerBytes) {
      end = std::min(total - 1, start + (kMaxPreviewAnswerBytes - 1));
    }
    requested = end - start + 1;
    if (auto derived = read_derived_media_range(state, *token_text, start, end)) {
      body = std::move(*derived);
    } else if (token->cache_key) {
      auto cached = read_preview_cache_range(state, *token->cache_key, start, end);
      if (!cached) return not_available();
      body = std::move(*cached);
    } else if (token->stream_len) {
      // A converted stream's token is served from that stream only: once the stream is replaced
      // or gone, its source file (a different format and length) must not go out in its place.
      return not_available();
    } else if (auto window = read_preview_window(state, *token_text, start, end)) {
      body = std::move(*window);
    } else {
      auto session = refresh_hidden_vault_session(state);
      if (!session) return not_available();
      const auto ark = copy_unlocked_ark(state);
      auto read = read_session_vault_file(state, *session, ark, token->vault_path, start, requested);
      if (!read) return not_available();
      body.assign(read->data(), read->data() + read->size());
      const auto limit = window_cache_limit(token->preview_mode);
      if (has_range && limit && requested <= *limit) {
        (void)load_preview_window(state, generation, *token_text, start, read->bytes());
      }
    }
  }

  SchemeResponse response;
  const bool partial = has_range || (total != 0 && requested != total);
  response.headers.emplace_back("Content-Type",
                                token->stream_mime_type.value_or(token->mime_type));
  add_security_headers(response);
  response.headers.emplace_back("Accept-Ranges", "bytes");
  response.headers.emplace_back("Content-Length", std::to_string(body.size()));
  if (partial) {
    response.status = 206;
    response.headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                       std::to_string(end) + "/" +
                                                       std::to_string(total));
  } else if (!body.empty() && body.size() < total) {
    response.status = 206;
    response.headers.emplace_back(
        "Content-Range",
        "bytes 0-" + std::to_string(body.size() - 1) + "/" + std::to_string(total));
  } else {
    response.status = 200;
  }
  add_origin_header(response);
  if (!head) response.body = std::move(body);
  return response;
}

void install_preview_handler(const std::shared_ptr<AppState>& state) {
  std::weak_ptr<AppState> weak = state;
  set_preview_handler([weak](std::shared_ptr<AppHandle>, SchemeRequest request,
                             std::shared_ptr<SchemeResponder> responder) {
    auto held = weak.lock();
    if (!held) {
      responder->finish(preview_error_response(404, kNotAvailable, false, 0));
      return;
    }
    responder->finish(handle_preview_request(*held, request));
  });
}

}  // namespace vk::app
