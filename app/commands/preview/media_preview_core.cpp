// What the converted-media previews need of the preview core: path rules, the extension kinds,
// vault reads through the session's container, the token and the converted stream.
#include <sys/random.h>

#include <array>
#include <cerrno>

#include "hidden_vault/hidden_vault_commands.hpp"
#include "preview/media_preview_commands.hpp"
#include "vk/codec/text_formats.hpp"
#include "vk/hidden_vault/volume_fs.hpp"

namespace vk::app {

std::expected<void, AppError> check_preview_path(std::string_view path) {
  if (path.find("..") != std::string_view::npos) {
    return std::unexpected(AppError::validation("Invalid path: '..' not allowed (path traversal)"));
  }
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(AppError::validation("Invalid path: null byte"));
  }
  if (path.size() > kMaxPreviewPathBytes) {
    return std::unexpected(AppError::validation("Path too long"));
  }
  return {};
}

std::string normalize_preview_path(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const auto part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      out += '/';
      out += part;
    }
    start = end + 1;
  }
  return out.empty() ? "/" : out;
}

std::string preview_file_name(const std::string& normalized) {
  if (normalized == "/") return "/";
  return normalized.substr(normalized.rfind('/') + 1);
}

std::string preview_extension(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  return unicode_lower(dot == std::string_view::npos ? file_name : file_name.substr(dot + 1));
}

std::optional<MediaPreviewKind> preview_kind_for_extension(std::string_view ext) {
  using K = MediaPreviewKind;
  struct Row {
    std::string_view ext;
    K kind;
  };
  static constexpr Row kRows[] = {
      {"csv", K::Text},        {"cfg", K::Text},    {"conf", K::Text},
      {"env", K::Text},        {"ini", K::Text},    {"log", K::Text},
      {"properties", K::Text}, {"srt", K::Text},    {"txt", K::Text},
      {"vtt", K::Text},        {"tsv", K::Text},    {"json", K::Code},
      {"toml", K::Code},       {"php", K::Code},    {"tex", K::Code},
      {"xml", K::Code},        {"yaml", K::Code},   {"yml", K::Code},
      {"css", K::Code},        {"html", K::Code},   {"js", K::Code},
      {"jsx", K::Code},        {"bat", K::Code},    {"cmd", K::Code},
      {"ps1", K::Code},        {"sql", K::Code},    {"ts", K::Code},
      {"tsx", K::Code},        {"c", K::Code},      {"h", K::Code},
      {"cc", K::Code},         {"cpp", K::Code},    {"cxx", K::Code},
      {"hh", K::Code},         {"hpp", K::Code},    {"cs", K::Code},
      {"dart", K::Code},       {"diff", K::Code},   {"patch", K::Code},
      {"go", K::Code},         {"gradle", K::Code}, {"java", K::Code},
      {"kt", K::Code},         {"kts", K::Code},    {"lua", K::Code},
      {"pl", K::Code},         {"py", K::Code},     {"r", K::Code},
      {"rb", K::Code},         {"rs", K::Code},     {"scala", K::Code},
      {"sh", K::Code},         {"svelte", K::Code}, {"swift", K::Code},
      {"vue", K::Code},        {"zig", K::Code},    {"markdown", K::Markdown},
      {"md", K::Markdown},     {"bmp", K::Image},   {"gif", K::Image},
      {"jpeg", K::Image},      {"jpg", K::Image},   {"png", K::Image},
      {"svg", K::Image},       {"tif", K::Image},   {"tiff", K::Image},
      {"webp", K::Image},      {"ico", K::Image},   {"flac", K::Audio},
      {"m4a", K::Audio},       {"mp3", K::Audio},   {"ogg", K::Audio},
      {"wav", K::Audio},       {"m4v", K::Video},   {"mp4", K::Video},
      {"mov", K::Video},       {"webm", K::Video},  {"mkv", K::Video},
      {"pdf", K::Pdf},         {"zip", K::Archive},
  };
  for (const auto& row : kRows) {
    if (row.ext == ext) return row.kind;
  }
  return std::nullopt;
}

namespace {
AppError container_failure(std::string_view what, const hv::HiddenVaultError& error) {
  return AppError::internal(std::string(what) + error.diagnostic());
}
}  // namespace

std::expected<PreviewFileFacts, AppError> stat_session_vault_path(
    AppState& state, const HiddenVaultAccess& session, const std::optional<SecretBuffer>& ark,
    std::string_view path) {
  PreviewFileFacts facts;
  auto r = with_session_container_context(
      state, session, ark, [&](hv::OpenContainer& c) -> std::expected<void, AppError> {
        auto stat = hv::stat_vault_path(c, path);
        if (!stat)
          return std::unexpected(container_failure("Failed to read preview info: ", stat.error()));
        facts.size = stat->size;
        facts.is_directory = stat->is_directory;
        return {};
      });
  if (!r) return std::unexpected(std::move(r.error()));
  return facts;
}

std::expected<SecretBuffer, AppError> read_session_vault_file(
    AppState& state, const HiddenVaultAccess& session, const std::optional<SecretBuffer>& ark,
    std::string_view path, std::uint64_t offset, std::uint64_t length) {
  std::optional<SecretBuffer> bytes;
  auto r = with_session_container_context(
      state, session, ark, [&](hv::OpenContainer& c) -> std::expected<void, AppError> {
        auto read = hv::read_vault_file(c, path, offset, length);
        if (!read)
          return std::unexpected(container_failure("Failed to read preview chunk: ", read.error()));
        bytes = std::move(*read);
        return {};
      });
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(*bytes);
}

std::expected<std::string, AppError> new_preview_token_text() {
  std::array<std::uint8_t, 16> id{};
  std::size_t got = 0;
  while (got < id.size()) {
    const ssize_t n = getrandom(id.data() + got, id.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(AppError::internal("Failed to generate preview token"));
    }
    got += static_cast<std::size_t>(n);
  }
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x40);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);
  return vk::codec::format_uuid(id);
}

std::expected<void, AppError> register_converted_preview_token(AppState& state,
                                                               std::uint64_t generation,
                                                               const std::string& token) {
  auto sessions = state.preview_sessions.lock();
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  if (generation != state.preview_generation.load()) {
    return std::unexpected(AppError::validation(std::string(kPreviewNotAvailable)));
  }
  const auto now = state.clock.monotonic();
  auto& tokens = (*sessions)->tokens;
  std::erase_if(tokens, [&](const auto& entry) { return entry.second.expires < now; });
  tokens[token] = PreviewToken{token, generation, now + std::chrono::seconds(120)};
  return {};
}

std::expected<void, AppError> store_derived_media_preview(AppState& state, std::uint64_t generation,
                                                          const std::string& token,
                                                          SecretBuffer bytes) {
  auto slot = state.derived_media_preview.lock();
  if (!slot) return std::unexpected(std::move(slot.error()));
  if (generation != state.preview_generation.load()) {
    return std::unexpected(AppError::validation(std::string(kPreviewNotAvailable)));
  }
  // The SecretBuffer held before zeroes itself when it is replaced.
  **slot = DerivedMediaPreview{token, std::move(bytes), generation};
  return {};
}

}  // namespace vk::app
