#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include "vk/app/assets.hpp"

namespace vk::app {

namespace {

constexpr std::array<std::string_view, 14> kDirectives = {
    "default-src 'self'",
    "base-uri 'none'",
    "object-src 'none'",
    "frame-ancestors 'none'",
    // The preview scheme is the only other origin. Custom schemes are served by the web engine
    // itself, so no loopback host stands for them here.
    "frame-src 'self' vornakite-preview:",
    "form-action 'self'",
    "img-src 'self' data: vornakite-preview:",
    "style-src 'self'",
    "style-src-elem 'self'",
    "style-src-attr 'none'",
    "script-src 'self'",
    "font-src 'self' data:",
    // Media from the preview scheme plays through Blob URLs and Media Source Extensions fed by
    // ranged fetches (the web engine's player refuses custom schemes): blob: for media and the
    // preview origins for fetches.
    "media-src 'self' blob: vornakite-preview:",
    "connect-src 'self' ipc: vornakite-preview:",
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Replaces every byte sequence that is not valid UTF-8 with U+FFFD.
std::string valid_utf8(const std::string& in) {
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    std::size_t len = c < 0x80           ? 1
                      : (c >> 5) == 0x6  ? 2
                      : (c >> 4) == 0xe  ? 3
                      : (c >> 3) == 0x1e ? 4
                                         : 0;
    bool ok = len != 0 && i + len <= in.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      ok = (static_cast<unsigned char>(in[i + k]) & 0xc0) == 0x80;
    }
    if (ok && len == 2 && c < 0xc2) ok = false;
    if (ok) {
      out.append(in, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return valid_utf8(out);
}

const Asset* find(std::span<const Asset> table, std::string_view path) {
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const Asset& a, std::string_view p) { return a.path < p; });
  return it != table.end() && it->path == path ? &*it : nullptr;
}

}  // namespace

std::string configured_policy() {
  std::string out;
  for (auto directive : kDirectives) {
    if (!out.empty()) out += "; ";
    out += directive;
  }
  return out;
}

std::string page_policy(const Asset& page, std::string_view script_hashes) {
  std::string out;
  for (auto directive : kDirectives) {
    if (!out.empty()) out += "; ";
    out += directive;
    if (directive.starts_with("script-src ")) {
      if (!script_hashes.empty()) out += ' ' + std::string(script_hashes);
      if (!page.inline_script_hashes.empty()) out += ' ' + std::string(page.inline_script_hashes);
    }
  }
  return out;
}

AssetAnswer resolve_asset(std::span<const Asset> table, std::string_view script_hashes,
                          std::string_view path_and_query) {
  std::string_view raw = path_and_query.substr(0, path_and_query.find_first_of("?#"));
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  const Asset* asset = find(table, path);
  if (asset == nullptr) asset = find(table, path + ".html");
  if (asset == nullptr) asset = find(table, path + "/index.html");
  if (asset == nullptr) asset = find(table, "index.html");
  AssetAnswer answer{asset, std::nullopt};
  if (asset != nullptr) {
    // Chosen by what the engine will treat the answer as, not by the name's suffix: only the
    // interface's own pages may run script; anything else opened as a page (an SVG, a ".htm"
    // typed as HTML without its page policy) gets none.
    answer.policy = is_html_media_type(asset->media_type) ? page_policy(*asset, script_hashes)
                                                           : std::string(kNonPagePolicy);
  }
  return answer;
}

bool is_html_media_type(std::string_view media_type) {
  std::string essence(media_type.substr(0, media_type.find(';')));
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.pop_back();
  for (auto& c : essence) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return essence == "text/html" || essence == "application/xhtml+xml";
}

namespace {

// "<scheme>://localhost<path>" for the app or preview scheme, without user information.
std::optional<std::string> own_scheme_of(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string scheme(url.substr(0, colon));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != kAppScheme && scheme != kPreviewScheme) return std::nullopt;
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // User information would let "localhost@elsewhere" pass a careless prefix check.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority.substr(0, authority.find(':'));
  if (host != "localhost") return std::nullopt;
  return scheme;
}

}  // namespace

bool allow_navigation(std::string_view url) { return own_scheme_of(url).has_value(); }

bool allow_page_navigation(std::string_view url) {
  const auto scheme = own_scheme_of(url);
  return scheme && *scheme == kAppScheme;
}

}  // namespace vk::app
