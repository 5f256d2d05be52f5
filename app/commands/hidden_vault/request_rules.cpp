// Pure rules of the hidden-vault commands: vault and host path checks, the creation request with
// its camouflage kinds, sizes and file names, and the two request decoders.
#include <sys/stat.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "hidden_vault/hidden_vault_commands.hpp"
#include "services/container_session/container_session.hpp"
#include "services/requests/request_reader.hpp"
#include "vk/app/user_paths.hpp"
#include "vk/base/try.hpp"

namespace vk::app {

namespace {

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kGiB = 1073741824;
constexpr std::uint64_t kFallbackSize = 524288000;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

struct CamouflageBounds {
  std::string_view extension;
  std::uint64_t min;
  std::uint64_t max;
};
constexpr CamouflageBounds kBounds[] = {
    {"zip", 22, 4294967296ULL},        {"iso", 32768, 8589934592ULL},
    {"vmdk", 65536, 2199023255552ULL}, {"vhd", 524288, 2199023255552ULL},
    {"dmg", 524288, 137438953472ULL},
};

// An unsigned 64-bit decimal number: one optional leading "+", digits only, no overflow.
std::optional<std::uint64_t> parse_u64_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    if (value > (kU64Max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::uint64_t saturating_from_double(double value) {
  if (!(value > 0)) return 0;
  if (value >= 18446744073709551616.0) return kU64Max;
  return static_cast<std::uint64_t>(value);
}

std::string mismatch(const nlohmann::json& value, std::string_view expected) {
  return "invalid type: " + json_value_description(value) + ", expected " + std::string(expected);
}

// One member of a request object, with the reader's reasons.
class Members {
 public:
  explicit Members(const nlohmann::json& object) : object_(object) {}

  const nlohmann::json* find(std::string_view key) const {
    auto it = object_.find(std::string(key));
    return it == object_.end() ? nullptr : &*it;
  }
  std::expected<std::string, std::string> text(std::string_view key) const {
    const auto* v = find(key);
    if (v == nullptr) return std::unexpected("missing field `" + std::string(key) + "`");
    return as_text(*v);
  }
  std::expected<bool, std::string> boolean(std::string_view key) const {
    const auto* v = find(key);
    if (v == nullptr) return std::unexpected("missing field `" + std::string(key) + "`");
    return as_bool(*v);
  }

  static std::expected<std::string, std::string> as_text(const nlohmann::json& v) {
    if (!v.is_string()) return std::unexpected(mismatch(v, "a string"));
    return v.get<std::string>();
  }
  static std::expected<bool, std::string> as_bool(const nlohmann::json& v) {
    if (!v.is_boolean()) return std::unexpected(mismatch(v, "a boolean"));
    return v.get<bool>();
  }
  static std::expected<std::optional<std::string>, std::string> as_optional_text(
      const nlohmann::json* v) {
    if (v == nullptr || v->is_null()) return std::optional<std::string>{};
    auto t = as_text(*v);
    if (!t) return std::unexpected(t.error());
    return std::optional<std::string>(std::move(*t));
  }
  static std::expected<std::optional<std::uint64_t>, std::string> as_optional_u64(
      const nlohmann::json* v) {
    if (v == nullptr || v->is_null()) return std::optional<std::uint64_t>{};
    auto n = decode_json_value<std::uint64_t>(*v);
    if (!n) return std::unexpected(n.error());
    return std::optional<std::uint64_t>(*n);
  }

 private:
  const nlohmann::json& object_;
};

// Moves a text into wiped storage and wipes the source.
vk::memory::SecretString take_secret(std::string& text) {
  vk::memory::SecretString out(text);
  vk::memory::secure_zero(text.data(), text.capacity());
  text.clear();
  return out;
}

}  // namespace

// ---- Paths -------------------------------------------------------------------------------------

std::expected<std::string, AppError> normalize_vault_path(std::string_view text) {
  const std::string_view t = trim_unicode_space(text);
  if (t.empty()) return std::string("/");
  const auto too_long = [] {
    return std::unexpected(AppError::validation("Path too long (max " +
                                                std::to_string(kMaxVaultPathBytes) + " chars)"));
  };
  if (t.size() > kMaxVaultPathBytes) return too_long();
  if (t.find('\0') != std::string_view::npos) {
    return std::unexpected(AppError::validation("Invalid path: null byte"));
  }
  if (t.find("..") != std::string_view::npos) {
    return std::unexpected(AppError::validation("Invalid path: '..' not allowed (path traversal)"));
  }
  if (t.front() == '\\') {
    return std::unexpected(
        AppError::validation("Invalid path: backslash-prefixed paths not allowed"));
  }
  if (t.size() >= 2 && t[1] == ':') {
    return std::unexpected(AppError::validation("Invalid path: Windows drive letters not allowed"));
  }
  if (t.find('\\') != std::string_view::npos) {
    return std::unexpected(AppError::validation("Invalid path: backslash not allowed (use '/')"));
  }
  std::string out;
  std::size_t pos = 0;
  while (pos <= t.size()) {
    const std::size_t slash = t.find('/', pos);
    const std::size_t end = slash == std::string_view::npos ? t.size() : slash;
    const std::string_view part = t.substr(pos, end - pos);
    if (!part.empty() && part != ".") {
      out += '/';
      out += part;
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  if (out.empty()) return std::string("/");
  if (out.size() - 1 > kMaxVaultPathBytes) return too_long();
  return out;
}

std::expected<std::string, AppError> normalize_target_path(std::string_view text) {
  auto path = normalize_vault_path(text);
  if (!path) return path;
  if (*path == "/") return std::unexpected(AppError::validation(std::string(kPathMustNotBeEmpty)));
  return path;
}

// ---- Creation request --------------------------------------------------------------------------

hv::CamouflageKind parse_camouflage_kind(std::string_view text) {
  while (!text.empty() && text.front() == '.') text.remove_prefix(1);
  const std::string lower = unicode_lower(text);
  for (std::size_t i = 0; i < std::size(kBounds); ++i) {
    if (lower == kBounds[i].extension) return static_cast<hv::CamouflageKind>(i);
  }
  return hv::CamouflageKind::Iso;
}

std::string_view camouflage_extension(hv::CamouflageKind kind) {
  return kBounds[static_cast<std::size_t>(kind)].extension;
}

std::uint64_t parse_container_size(std::string_view text,
                                   std::optional<std::uint64_t> custom_size_bytes) {
  std::string s;
  for (const char ch : unicode_lower(trim_unicode_space(text))) {
    if (ch != ' ') s += ch;
  }
  if (s == "100m" || s == "100mb") return 100 * kMiB;
  if (s == "500m" || s == "500mb") return 500 * kMiB;
  if (s == "2g" || s == "2gb") return 2 * kGiB;
  if (s == "10g" || s == "10gb") return 10 * kGiB;
  if (s == "custom") {
    if (custom_size_bytes && *custom_size_bytes >= kMiB) return *custom_size_bytes;
    return kFallbackSize;
  }
  const std::string_view v = s;
  if (v.size() > 2 && v.ends_with("mb")) {
    if (auto n = parse_u64_decimal(v.substr(0, v.size() - 2))) {
      return *n >= (1ULL << 44) ? kU64Max : *n * kMiB;
    }
  }
  if (v.size() > 2 && v.ends_with("gb")) {
    if (auto n = parse_u64_decimal(v.substr(0, v.size() - 2))) {
      return *n >= (1ULL << 34) ? kU64Max : *n * kGiB;
    }
  }
  if (auto n = parse_u64_decimal(v); n && *n >= kMiB) return *n;
  return kFallbackSize;
}

std::expected<std::string, AppError> check_container_filename(std::string_view text) {
  const std::string_view name = trim_unicode_space(text);
  const auto refuse = [](const char* t) { return std::unexpected(AppError::validation(t)); };
  if (name.empty()) return refuse("Filename must not be empty");
  if (name.size() > 255) return refuse("Filename too long (max 255 chars)");
  if (name.find('\0') != std::string_view::npos)
    return refuse("Filename contains invalid characters");
  if (name == "." || name == "..") return refuse("Invalid filename");
  if (name.find_first_of("/\\:") != std::string_view::npos) {
    return refuse("Filename must not contain path separators");
  }
  return std::string(name);
}

std::expected<std::string, AppError> check_container_location(std::string_view text) {
  constexpr std::string_view kLabel = "Container location";
  VK_TRY(check_path_text(text, kLabel));
  const std::string path(text);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(AppError::validation("Container location does not exist"));
  }
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(AppError::validation("Container location must be a directory"));
  }
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    return std::unexpected(AppError::validation("Container location is not accessible"));
  }
  std::string canonical(resolved);
  std::free(resolved);
  VK_TRY(validate_user_path(canonical, kLabel, true));
  return canonical;
}

std::string compose_container_file_name(std::string_view name, hv::CamouflageKind kind) {
  const std::string suffix = "." + std::string(camouflage_extension(kind));
  while (name.size() >= suffix.size() && name.ends_with(suffix)) {
    name.remove_suffix(suffix.size());
  }
  return std::string(name) + suffix;
}

std::expected<std::uint64_t, AppError> container_file_size(std::uint64_t requested,
                                                           hv::CamouflageKind kind) {
  const auto code = static_cast<std::uint8_t>(kind);
  const auto size = hv::min_container_size(requested, hv::camouflage_trailer_len(code));
  if (!size) {
    return std::unexpected(
        AppError::validation("Requested usable capacity exceeds the maximum container size"));
  }
  const CamouflageBounds& b = kBounds[code];
  if (*size < b.min || *size > b.max) {
    return std::unexpected(AppError::internal("Invalid size for " + std::string(b.extension) +
                                              " (min: " + std::to_string(b.min) +
                                              " bytes, max: " + std::to_string(b.max) + " bytes)"));
  }
  return *size;
}

std::pair<std::uint64_t, std::uint64_t> split_decoy_volume_sizes(std::uint64_t container_size,
                                                                 std::uint64_t trailer_len) {
  const std::uint64_t reserve =
      saturating_from_double(std::floor(static_cast<double>(container_size) * 0.05));
  std::uint64_t taken = reserve;
  for (const std::uint64_t part : {trailer_len, kMiB}) {
    taken = taken > kU64Max - part ? kU64Max : taken + part;
  }
  const std::uint64_t rest = container_size > taken ? container_size - taken : 0;
  const std::uint64_t outer = saturating_from_double(std::floor(static_cast<double>(rest) * 0.8));
  const std::uint64_t hidden = rest > outer ? rest - outer : 0;
  return {outer, hidden};
}

std::expected<CreateContainerRequest, std::string> decode_create_container_request(
    const nlohmann::json& value) {
  static constexpr std::string_view kKeys[] = {"location",    "filename",        "camouflage",
                                               "size",        "customSizeBytes", "password",
                                               "enableDecoy", "decoyPassword"};
  // Both forms give the eight members in order (absent optional ones as null).
  std::array<const nlohmann::json*, 8> m{};
  if (value.is_array()) {
    if (value.size() != 8) {
      return std::unexpected("invalid length " + std::to_string(value.size()) +
                             ", expected struct CreateContainerRequest with 8 elements");
    }
    for (std::size_t i = 0; i < 8; ++i) m[i] = &value[i];
  } else if (value.is_object()) {
    const Members members(value);
    for (std::size_t i = 0; i < 8; ++i) m[i] = members.find(kKeys[i]);
  } else {
    return std::unexpected(mismatch(value, "struct CreateContainerRequest"));
  }
  for (const std::size_t required : {0, 1, 2, 3, 5, 6}) {
    if (m[required] == nullptr) {
      return std::unexpected("missing field `" + std::string(kKeys[required]) + "`");
    }
  }
  CreateContainerRequest r;
  std::string* texts[] = {&r.location, &r.filename, &r.camouflage, &r.size};
  for (std::size_t i = 0; i < 4; ++i) {
    auto t = Members::as_text(*m[i]);
    if (!t) return std::unexpected(t.error());
    *texts[i] = std::move(*t);
  }
  auto custom = Members::as_optional_u64(m[4]);
  if (!custom) return std::unexpected(custom.error());
  r.custom_size_bytes = *custom;
  auto password = Members::as_text(*m[5]);
  if (!password) return std::unexpected(password.error());
  r.password = take_secret(*password);
  auto decoy = Members::as_bool(*m[6]);
  if (!decoy) return std::unexpected(decoy.error());
  r.enable_decoy = *decoy;
  auto decoy_password = Members::as_optional_text(m[7]);
  if (!decoy_password) return std::unexpected(decoy_password.error());
  if (*decoy_password) r.decoy_password = take_secret(**decoy_password);
  return r;
}

std::expected<OpenHiddenVaultRequest, std::string> decode_open_hidden_vault_request(
    const nlohmann::json& value) {
  const nlohmann::json* path = nullptr;
  const nlohmann::json* password = nullptr;
  if (value.is_array()) {
    if (value.size() != 2) {
      return std::unexpected("invalid length " + std::to_string(value.size()) +
                             ", expected struct OpenHiddenVaultRequest with 2 elements");
    }
    path = &value[0];
    password = &value[1];
  } else if (value.is_object()) {
    const Members members(value);
    path = members.find("path");
    password = members.find("password");
    if (path == nullptr) return std::unexpected(std::string("missing field `path`"));
    if (password == nullptr) return std::unexpected(std::string("missing field `password`"));
  } else {
    return std::unexpected(mismatch(value, "struct OpenHiddenVaultRequest"));
  }
  auto p = Members::as_text(*path);
  if (!p) return std::unexpected(p.error());
  auto w = Members::as_text(*password);
  if (!w) return std::unexpected(w.error());
  OpenHiddenVaultRequest r;
  r.path = std::move(*p);
  r.password = take_secret(*w);
  return r;
}

}  // namespace vk::app
