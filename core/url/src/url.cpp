// The basic URL parser, state by state as the URL Standard writes it. The parser works on code
// points (the input is checked to be UTF-8 first); everything it writes into the record is ASCII,
// because every component either goes through a percent-encode set that covers all non-ASCII code
// points or through IDNA.
#include "vk/url/url.hpp"
#include "vk/codec/utf8.hpp"

#include <array>
#include <cstddef>

#include "host.hpp"
#include "percent.hpp"

namespace vk::url {

namespace {

constexpr char32_t kEof = 0xFFFFFFFF;

enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

bool is_ascii_alpha(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char32_t c) {
  return c >= '0' && c <= '9';
}
char32_t ascii_lower(char32_t c) {
  return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF); tabs and newlines are
// dropped on the way.
std::optional<std::u32string> decode_utf8_strict(std::string_view text) {
  std::u32string out(text.size(), U'\0');
  std::size_t k = 0;
  const auto cont = [&](std::size_t at) {
    return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
  };
  const auto bits = [&](std::size_t at) {
    return static_cast<char32_t>(static_cast<unsigned char>(text[at]) & 0x3F);
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (b != '\t' && b != '\n' && b != '\r') out[k++] = b;
      ++i;
    } else if (b >= 0xC2 && b < 0xE0 && cont(i + 1)) {
      out[k++] = (static_cast<char32_t>(b & 0x1F) << 6) | bits(i + 1);
      i += 2;
    } else if (b >= 0xE0 && b < 0xF0 && cont(i + 1) && cont(i + 2)) {
      const char32_t c = (static_cast<char32_t>(b & 0x0F) << 12) | (bits(i + 1) << 6) | bits(i + 2);
      if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
      out[k++] = c;
      i += 3;
    } else if (b >= 0xF0 && b < 0xF5 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      const char32_t c = (static_cast<char32_t>(b & 0x07) << 18) | (bits(i + 1) << 12) |
                         (bits(i + 2) << 6) | bits(i + 3);
      if (c < 0x10000 || c > 0x10FFFF) return std::nullopt;
      out[k++] = c;
      i += 4;
    } else {
      return std::nullopt;
    }
  }
  out.resize(k);
  return out;
}

std::string to_utf8(std::u32string_view text) {
  std::string out(text.size(), '\0');
  std::size_t k = 0;
  for (; k < text.size() && text[k] < 0x80; ++k) out[k] = static_cast<char>(text[k]);
  if (k == text.size()) return out;
  out.resize(k);
  for (char32_t c : text.substr(k)) vk::codec::append_utf8(out, c);
  return out;
}

// Two code points: an ASCII letter and ":" or "|".
bool is_windows_drive_letter(std::u32string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}
bool starts_with_windows_drive_letter(std::u32string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char32_t c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(static_cast<unsigned char>(a[i])) !=
        ascii_lower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}
bool is_single_dot(std::string_view s) {
  return s == "." || ascii_iequals(s, "%2e");
}
bool is_double_dot(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") ||
         ascii_iequals(s, "%2e%2e");
}

UrlError error(UrlErrorKind kind, std::string message) {
  return UrlError{kind, std::move(message)};
}

}  // namespace

bool Url::is_special() const noexcept {
  return special_scheme(scheme_);
}

class Parser {
 public:
  static std::expected<Url, UrlError> run(std::string_view raw, const Url* base) {
    // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere. The text is
    // checked to be UTF-8 and decoded in the same pass.
    std::size_t begin = 0, end = raw.size();
    while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) --end;
    auto decoded = decode_utf8_strict(raw.substr(begin, end - begin));
    if (!decoded) {
      return std::unexpected(error(UrlErrorKind::InvalidUtf8, "Input is not valid UTF-8"));
    }
    Parser p(std::move(*decoded), base);
    return p.parse();
  }

 private:
  Parser(std::u32string input, const Url* base) : input_(std::move(input)), base_(base) {}

  [[nodiscard]] char32_t at(std::ptrdiff_t i) const {
    return (i >= 0 && static_cast<std::size_t>(i) < input_.size())
               ? input_[static_cast<std::size_t>(i)]
               : kEof;
  }
  // The code points after the current one.
  [[nodiscard]] std::u32string_view remaining() const {
    const auto next = static_cast<std::size_t>(pointer_ + 1);
    return next <= input_.size() ? std::u32string_view(input_).substr(next) : std::u32string_view{};
  }
  [[nodiscard]] std::u32string_view from_pointer() const {
    const auto here = static_cast<std::size_t>(pointer_);
    return here <= input_.size() ? std::u32string_view(input_).substr(here) : std::u32string_view{};
  }

  void shorten_path() {
    auto& path = url_.path_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) {
      return;
    }
    if (!path.empty()) path.pop_back();
  }

  std::expected<Url, UrlError> parse();

  void buf_append() {
    if (mark_ < 0) mark_ = pointer_;
  }
  void buf_clear() { mark_ = -1; }
  // The buffer's code points: from the mark up to, not including, the current one.
  [[nodiscard]] std::u32string_view buf() const {
    if (mark_ < 0) return {};
    return std::u32string_view(input_).substr(static_cast<std::size_t>(mark_),
                                              static_cast<std::size_t>(pointer_ - mark_));
  }

  void set_scheme(std::string scheme) {
    url_.scheme_ = std::move(scheme);
    special_ = special_scheme(url_.scheme_);
  }

  std::u32string input_;
  const Url* base_;
  Url url_;
  State state_ = State::SchemeStart;
  std::ptrdiff_t pointer_ = 0;
  // The buffer of the Standard's states is always a run of consecutive input code points, so it
  // is held as the index where the run began (-1: empty) and read in place.
  std::ptrdiff_t mark_ = -1;
  std::string path_buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  bool special_ = false;
};

std::expected<Url, UrlError> Parser::parse() {
  const auto special = [this] { return special_; };
  for (;; ++pointer_) {
    const char32_t c = at(pointer_);
    switch (state_) {
      case State::SchemeStart:
        if (is_ascii_alpha(c)) {
          buf_append();
          state_ = State::Scheme;
        } else {
          state_ = State::NoScheme;
          --pointer_;
        }
        break;

      case State::Scheme:
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buf_append();
        } else if (c == ':') {
          std::string scheme = to_utf8(buf());
          for (char& ch : scheme)
            ch = static_cast<char>(ascii_lower(static_cast<unsigned char>(ch)));
          set_scheme(std::move(scheme));
          buf_clear();
          if (url_.scheme_ == "file") {
            state_ = State::File;
          } else if (special_ && base_ != nullptr && base_->scheme_ == url_.scheme_) {
            state_ = State::SpecialRelativeOrAuthority;
          } else if (special_) {
            state_ = State::SpecialAuthoritySlashes;
          } else if (!remaining().empty() && remaining()[0] == '/') {
            state_ = State::PathOrAuthority;
            ++pointer_;
          } else {
            url_.opaque_path_ = true;
            url_.path_.assign(1, std::string());
            state_ = State::OpaquePath;
          }
        } else {
          buf_clear();
          state_ = State::NoScheme;
          pointer_ = -1;
        }
        break;

      case State::NoScheme:
        if (base_ == nullptr || (base_->opaque_path_ && c != '#')) {
          return std::unexpected(error(UrlErrorKind::MissingScheme, "Relative URL without a base"));
        }
        if (base_->opaque_path_ && c == '#') {
          set_scheme(base_->scheme_);
          url_.opaque_path_ = true;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          url_.fragment_ = std::string();
          state_ = State::Fragment;
        } else if (base_->scheme_ != "file") {
          state_ = State::Relative;
          --pointer_;
        } else {
          state_ = State::File;
          --pointer_;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && !remaining().empty() && remaining()[0] == '/') {
          state_ = State::SpecialAuthorityIgnoreSlashes;
          ++pointer_;
        } else {
          state_ = State::Relative;
          --pointer_;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state_ = State::Authority;
        } else {
          state_ = State::Path;
          --pointer_;
        }
        break;

      case State::Relative:
        set_scheme(base_->scheme_);
        if (c == '/') {
          state_ = State::RelativeSlash;
        } else if (special() && c == '\\') {
          state_ = State::RelativeSlash;
        } else {
          url_.username_ = base_->username_;
          url_.password_ = base_->password_;
          url_.host_ = base_->host_;
          url_.host_kind_ = base_->host_kind_;
          url_.port_ = base_->port_;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = std::string();
            state_ = State::Query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state_ = State::Fragment;
          } else if (c != kEof) {
            url_.query_.reset();
            shorten_path();
            state_ = State::Path;
            --pointer_;
          }
        }
        break;

      case State::RelativeSlash:
        if (special() && (c == '/' || c == '\\')) {
          state_ = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state_ = State::Authority;
        } else {
          url_.username_ = base_->username_;
          url_.password_ = base_->password_;
          url_.host_ = base_->host_;
          url_.host_kind_ = base_->host_kind_;
          url_.port_ = base_->port_;
          state_ = State::Path;
          --pointer_;
        }
        break;

      case State::SpecialAuthoritySlashes:
        if (c == '/' && !remaining().empty() && remaining()[0] == '/') {
          state_ = State::SpecialAuthorityIgnoreSlashes;
          ++pointer_;
        } else {
          state_ = State::SpecialAuthorityIgnoreSlashes;
          --pointer_;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state_ = State::Authority;
          --pointer_;
        }
        break;

      case State::Authority:
        if (c == '@') {
          if (at_sign_seen_) (password_token_seen_ ? url_.password_ : url_.username_) += "%40";
          at_sign_seen_ = true;
          for (char32_t cp : buf()) {
            if (cp == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            append_percent_encoded(password_token_seen_ ? url_.password_ : url_.username_, cp,
                                   EncodeSet::Userinfo);
          }
          buf_clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen_ && buf().empty()) {
            return std::unexpected(
                error(UrlErrorKind::InvalidCredentials, "Credentials without a host"));
          }
          pointer_ -= static_cast<std::ptrdiff_t>(buf().size()) + 1;
          buf_clear();
          state_ = State::Host;
        } else {
          buf_append();
          // Runs of ordinary code points are taken without going round the state machine.
          for (char32_t n = at(pointer_ + 1); n != kEof && n != '@' && n != '/' && n != '?' &&
                                              n != '#' && !(special() && n == '\\');
               n = at(pointer_ + 1)) {
            ++pointer_;
          }
        }
        break;

      case State::Host:
        if (c == ':' && !inside_brackets_) {
          if (buf().empty()) {
            return std::unexpected(error(UrlErrorKind::InvalidHost, "Empty host"));
          }
          auto host = parse_host(to_utf8(buf()), !special());
          if (!host) return std::unexpected(std::move(host.error()));
          url_.host_ = std::move(host->serialized);
          url_.host_kind_ = host->kind;
          buf_clear();
          state_ = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (special() && buf().empty()) {
            return std::unexpected(error(UrlErrorKind::InvalidHost, "Empty host"));
          }
          auto host = parse_host(to_utf8(buf()), !special());
          --pointer_;
          if (!host) return std::unexpected(std::move(host.error()));
          url_.host_ = std::move(host->serialized);
          url_.host_kind_ = host->kind;
          buf_clear();
          state_ = State::PathStart;
        } else {
          if (c == '[') inside_brackets_ = true;
          if (c == ']') inside_brackets_ = false;
          buf_append();
          for (char32_t n = at(pointer_ + 1);
               n != kEof && n != ':' && n != '/' && n != '?' && n != '#' && n != '[' && n != ']' &&
               !(special() && n == '\\');
               n = at(pointer_ + 1)) {
            ++pointer_;
          }
        }
        break;

      case State::Port:
        if (is_ascii_digit(c)) {
          buf_append();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buf().empty()) {
            std::uint32_t port = 0;
            for (char32_t d : buf()) {
              port = port * 10 + (d - '0');
              if (port > 65535) {
                return std::unexpected(error(UrlErrorKind::InvalidPort, "Port out of range"));
              }
            }
            const auto def = default_port(url_.scheme_);
            if (def && *def == port) {
              url_.port_.reset();
            } else {
              url_.port_ = static_cast<std::uint16_t>(port);
            }
            buf_clear();
          }
          state_ = State::PathStart;
          --pointer_;
        } else {
          return std::unexpected(error(UrlErrorKind::InvalidPort, "Invalid port"));
        }
        break;

      case State::File:
        set_scheme("file");
        url_.host_ = std::string();
        url_.host_kind_ = HostKind::Empty;
        if (c == '/' || c == '\\') {
          state_ = State::FileSlash;
        } else if (base_ != nullptr && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          url_.host_kind_ = base_->host_kind_;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = std::string();
            state_ = State::Query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state_ = State::Fragment;
          } else if (c != kEof) {
            url_.query_.reset();
            if (!starts_with_windows_drive_letter(from_pointer())) {
              shorten_path();
            } else {
              url_.path_.clear();
            }
            state_ = State::Path;
            --pointer_;
          }
        } else {
          state_ = State::Path;
          --pointer_;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state_ = State::FileHost;
        } else {
          if (base_ != nullptr && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            url_.host_kind_ = base_->host_kind_;
            if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path_.empty() &&
                is_normalized_windows_drive_letter(base_->path_[0])) {
              url_.path_.push_back(base_->path_[0]);
            }
          }
          state_ = State::Path;
          --pointer_;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          const std::u32string_view buffer = buf();
          buf_clear();
          --pointer_;
          if (is_windows_drive_letter(buffer)) {
            // The buffer stays: the path state takes it as the drive letter.
            path_buffer_ = to_utf8(buffer);
            state_ = State::Path;
          } else if (buffer.empty()) {
            url_.host_ = std::string();
            url_.host_kind_ = HostKind::Empty;
            state_ = State::PathStart;
          } else {
            auto host = parse_host(to_utf8(buffer), false);
            if (!host) return std::unexpected(std::move(host.error()));
            if (host->serialized == "localhost") {
              host->serialized.clear();
              host->kind = HostKind::Empty;
            }
            url_.host_ = std::move(host->serialized);
            url_.host_kind_ = host->kind;
            state_ = State::PathStart;
          }
        } else {
          buf_append();
        }
        break;

      case State::PathStart:
        if (special()) {
          state_ = State::Path;
          if (c != '/' && c != '\\') --pointer_;
        } else if (c == '?') {
          url_.query_ = std::string();
          state_ = State::Query;
        } else if (c == '#') {
          url_.fragment_ = std::string();
          state_ = State::Fragment;
        } else if (c != kEof) {
          state_ = State::Path;
          if (c != '/') --pointer_;
        }
        break;

      case State::Path: {
        const bool slash = c == '/' || (special() && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          if (is_double_dot(path_buffer_)) {
            shorten_path();
            if (!slash) url_.path_.emplace_back();
          } else if (is_single_dot(path_buffer_) && !slash) {
            url_.path_.emplace_back();
          } else if (!is_single_dot(path_buffer_)) {
            if (url_.scheme_ == "file" && url_.path_.empty() &&
                is_windows_drive_letter(path_buffer_)) {
              path_buffer_[1] = ':';
            }
            url_.path_.push_back(std::move(path_buffer_));
          }
          path_buffer_.clear();
          if (c == '?') {
            url_.query_ = std::string();
            state_ = State::Query;
          }
          if (c == '#') {
            url_.fragment_ = std::string();
            state_ = State::Fragment;
          }
        } else {
          append_percent_encoded(path_buffer_, c, EncodeSet::Path);
          for (char32_t n = at(pointer_ + 1);
               n != kEof && n != '/' && n != '?' && n != '#' && !(special() && n == '\\');
               n = at(pointer_ + 1)) {
            append_percent_encoded(path_buffer_, n, EncodeSet::Path);
            ++pointer_;
          }
        }
        break;
      }

      case State::OpaquePath:
        if (c == '?') {
          url_.query_ = std::string();
          state_ = State::Query;
        } else if (c == '#') {
          url_.fragment_ = std::string();
          state_ = State::Fragment;
        } else if (c != kEof) {
          append_percent_encoded(url_.path_[0], c, EncodeSet::C0Control);
        }
        break;

      case State::Query:
        if (c == '#' || c == kEof) {
          const auto set = special() ? EncodeSet::SpecialQuery : EncodeSet::Query;
          for (char32_t cp : buf()) append_percent_encoded(*url_.query_, cp, set);
          buf_clear();
          if (c == '#') {
            url_.fragment_ = std::string();
            state_ = State::Fragment;
          }
        } else {
          buf_append();
          while (at(pointer_ + 1) != kEof && at(pointer_ + 1) != '#') ++pointer_;
        }
        break;

      case State::Fragment:
        if (c != kEof) append_percent_encoded(*url_.fragment_, c, EncodeSet::Fragment);
        break;
    }
    // The machine ends once a run leaves the pointer on the end of the input.
    if (pointer_ >= static_cast<std::ptrdiff_t>(input_.size())) break;
  }
  return std::move(url_);
}

std::expected<Url, UrlError> parse_url(std::string_view input, const Url* base) {
  return Parser::run(input, base);
}

std::string Url::href() const {
  std::string out = scheme_;
  out.push_back(':');
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) {
        out.push_back(':');
        out += password_;
      }
      out.push_back('@');
    }
    out += *host_;
    if (port_) {
      out.push_back(':');
      out += std::to_string(*port_);
    }
  }
  if (!host_ && !opaque_path_ && path_.size() > 1 && path_[0].empty()) out += "/.";
  out += pathname();
  if (query_) {
    out.push_back('?');
    out += *query_;
  }
  if (fragment_) {
    out.push_back('#');
    out += *fragment_;
  }
  return out;
}

std::string Url::host() const {
  if (!host_) return {};
  if (!port_) return *host_;
  return *host_ + ":" + std::to_string(*port_);
}

std::string Url::hostname() const {
  return host_ ? *host_ : std::string();
}

std::string Url::port() const {
  return port_ ? std::to_string(*port_) : std::string();
}

std::string Url::pathname() const {
  if (opaque_path_) return path_.empty() ? std::string() : path_[0];
  std::string out;
  for (const auto& segment : path_) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

std::string Url::search() const {
  return (query_ && !query_->empty()) ? "?" + *query_ : std::string();
}

std::string Url::hash() const {
  return (fragment_ && !fragment_->empty()) ? "#" + *fragment_ : std::string();
}

}  // namespace vk::url
