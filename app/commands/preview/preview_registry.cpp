// The preview registry (tokens that expire 120 s after their last use), the converted stream,
// the byte cache of prepared pictures, the window cache of ranged vault reads, the vault reads
// themselves and the file-type table.
#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <utility>

#include "services/container_session/container_session.hpp"
#include "preview/preview_commands.hpp"
#include "vk/base/try.hpp"
#include "vk/codec/text_formats.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/hidden_vault/volume_fs.hpp"

namespace vk::app {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kU64Max - b ? kU64Max : a + b;
}
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : 0;
}

AppError expired_error() {
  return AppError::validation(std::string(kPreviewExpired));
}

SecretBuffer secure_copy(std::span<const std::uint8_t> bytes) {
  SecretBuffer buffer = vk::memory::alloc_secret_buffer(bytes.size());
  if (!bytes.empty()) std::memcpy(buffer.data(), bytes.data(), bytes.size());
  return buffer;
}

vk::memory::SecureBytes copy_range(const SecretBuffer& bytes, std::uint64_t from,
                                   std::uint64_t through) {
  const auto* first = bytes.data() + from;
  return vk::memory::SecureBytes(first, first + (through - from + 1));
}

// What a sweep removed: forgotten after the registry lock is released.
struct Swept {
  std::vector<std::string> ids;
  std::vector<std::string> cache_keys;
};

// Removes every token unused for more than the idle limit. A clock that reads earlier than the
// token's last use keeps it, and so does exactly the limit.
Swept sweep_expired(AppState& state, PreviewSessions& sessions) {
  Swept swept;
  const MonotonicInstant now = state.clock.monotonic();
  for (auto it = sessions.tokens.begin(); it != sessions.tokens.end();) {
    const auto& token = it->second;
    if (now > token.last_used && now - token.last_used > kPreviewTokenIdle) {
      swept.ids.push_back(token.id);
      if (token.cache_key) swept.cache_keys.push_back(*token.cache_key);
      it = sessions.tokens.erase(it);
    } else {
      ++it;
    }
  }
  return swept;
}

void finish_sweep(AppState& state, const Swept& swept) {
  for (const auto& key : swept.cache_keys) forget_preview_cache_key(state, key);
  for (const auto& id : swept.ids) forget_preview_windows(state, id);
  if (swept.ids.empty()) return;
  // A converted stream whose token expired can no longer be served: free it now rather than
  // keeping up to 512 MiB of decrypted media until the next preview replaces it.
  auto guard = state.derived_media_preview.lock_ignoring_poison();
  if (state.derived_media_preview.poisoned() || !guard->has_value()) return;
  if (std::find(swept.ids.begin(), swept.ids.end(), (*guard)->token) != swept.ids.end()) {
    guard->reset();
  }
}

// ---- The extension table -----------------------------------------------------------------------

struct TypeRow {
  std::string_view extension;
  std::string_view mime_type;
  PreviewMode mode;
  std::string_view language;
};

constexpr TypeRow kTypeRows[] = {
    {"csv", "text/csv", PreviewMode::Text, "plaintext"},
    {"cfg", "text/plain", PreviewMode::Text, "plaintext"},
    {"conf", "text/plain", PreviewMode::Text, "plaintext"},
    {"env", "text/plain", PreviewMode::Text, "plaintext"},
    {"ini", "text/plain", PreviewMode::Text, "plaintext"},
    {"log", "text/plain", PreviewMode::Text, "plaintext"},
    {"properties", "text/plain", PreviewMode::Text, "plaintext"},
    {"srt", "text/plain", PreviewMode::Text, "plaintext"},
    {"txt", "text/plain", PreviewMode::Text, "plaintext"},
    {"vtt", "text/plain", PreviewMode::Text, "plaintext"},
    {"tsv", "text/tab-separated-values", PreviewMode::Text, "plaintext"},
    {"json", "application/json", PreviewMode::Code, "json"},
    {"toml", "application/toml", PreviewMode::Code, "toml"},
    {"php", "application/x-php", PreviewMode::Code, "php"},
    {"tex", "application/x-tex", PreviewMode::Code, "latex"},
    {"xml", "application/xml", PreviewMode::Code, "xml"},
    {"yaml", "application/yaml", PreviewMode::Code, "yaml"},
    {"yml", "application/yaml", PreviewMode::Code, "yaml"},
    {"css", "text/css", PreviewMode::Code, "css"},
    {"html", "text/html", PreviewMode::Code, "html"},
    {"js", "text/javascript", PreviewMode::Code, "javascript"},
    {"jsx", "text/javascript", PreviewMode::Code, "javascript"},
    {"bat", "text/plain", PreviewMode::Code, "batch"},
    {"cmd", "text/plain", PreviewMode::Code, "batch"},
    {"ps1", "text/plain", PreviewMode::Code, "powershell"},
    {"sql", "text/sql", PreviewMode::Code, "sql"},
    {"ts", "text/typescript", PreviewMode::Code, "typescript"},
    {"tsx", "text/typescript", PreviewMode::Code, "typescript"},
    {"c", "text/x-c", PreviewMode::Code, "c"},
    {"h", "text/x-c", PreviewMode::Code, "c"},
    {"cc", "text/x-c++", PreviewMode::Code, "cpp"},
    {"cpp", "text/x-c++", PreviewMode::Code, "cpp"},
    {"cxx", "text/x-c++", PreviewMode::Code, "cpp"},
    {"hh", "text/x-c++", PreviewMode::Code, "cpp"},
    {"hpp", "text/x-c++", PreviewMode::Code, "cpp"},
    {"cs", "text/x-csharp", PreviewMode::Code, "csharp"},
    {"dart", "text/x-dart", PreviewMode::Code, "dart"},
    {"diff", "text/x-diff", PreviewMode::Code, "diff"},
    {"patch", "text/x-diff", PreviewMode::Code, "diff"},
    {"go", "text/x-go", PreviewMode::Code, "go"},
    {"gradle", "text/x-groovy", PreviewMode::Code, "groovy"},
    {"java", "text/x-java-source", PreviewMode::Code, "java"},
    {"kt", "text/x-kotlin", PreviewMode::Code, "kotlin"},
    {"kts", "text/x-kotlin", PreviewMode::Code, "kotlin"},
    {"lua", "text/x-lua", PreviewMode::Code, "lua"},
    {"pl", "text/x-perl", PreviewMode::Code, "perl"},
    {"py", "text/x-python", PreviewMode::Code, "python"},
    {"r", "text/x-r", PreviewMode::Code, "r"},
    {"rb", "text/x-ruby", PreviewMode::Code, "ruby"},
    {"rs", "text/x-rust", PreviewMode::Code, "rust"},
    {"scala", "text/x-scala", PreviewMode::Code, "scala"},
    {"sh", "text/x-shellscript", PreviewMode::Code, "bash"},
    {"svelte", "text/x-svelte", PreviewMode::Code, "html"},
    {"swift", "text/x-swift", PreviewMode::Code, "swift"},
    {"vue", "text/x-vue", PreviewMode::Code, "html"},
    {"zig", "text/x-zig", PreviewMode::Code, "zig"},
    {"markdown", "text/markdown", PreviewMode::Markdown, "markdown"},
    {"md", "text/markdown", PreviewMode::Markdown, "markdown"},
    {"bmp", "image/bmp", PreviewMode::Image, ""},
    {"gif", "image/gif", PreviewMode::Image, ""},
    {"jpeg", "image/jpeg", PreviewMode::Image, ""},
    {"jpg", "image/jpeg", PreviewMode::Image, ""},
    {"png", "image/png", PreviewMode::Image, ""},
    {"svg", "image/svg+xml", PreviewMode::Image, ""},
    {"tif", "image/tiff", PreviewMode::Image, ""},
    {"tiff", "image/tiff", PreviewMode::Image, ""},
    {"webp", "image/webp", PreviewMode::Image, ""},
    {"ico", "image/x-icon", PreviewMode::Image, ""},
    {"flac", "audio/flac", PreviewMode::Audio, ""},
    {"m4a", "audio/mp4", PreviewMode::Audio, ""},
    {"mp3", "audio/mpeg", PreviewMode::Audio, ""},
    {"ogg", "audio/ogg", PreviewMode::Audio, ""},
    {"wav", "audio/wav", PreviewMode::Audio, ""},
    {"m4v", "video/mp4", PreviewMode::Video, ""},
    {"mp4", "video/mp4", PreviewMode::Video, ""},
    {"mov", "video/quicktime", PreviewMode::Video, ""},
    {"webm", "video/webm", PreviewMode::Video, ""},
    {"mkv", "video/x-matroska", PreviewMode::Video, ""},
    {"pdf", "application/pdf", PreviewMode::Pdf, ""},
    {"zip", "application/zip", PreviewMode::Archive, ""},
};

}  // namespace

std::string_view preview_mode_name(PreviewMode mode) {
  switch (mode) {
    case PreviewMode::Text: return "text";
    case PreviewMode::Code: return "code";
    case PreviewMode::Markdown: return "markdown";
    case PreviewMode::Image: return "image";
    case PreviewMode::Audio: return "audio";
    case PreviewMode::Video: return "video";
    case PreviewMode::Pdf: return "pdf";
    case PreviewMode::Archive: return "archive";
  }
  return "text";
}

std::string preview_stream_url(std::string_view token) {
  return std::string(kPreviewScheme) + "://localhost/media/" + std::string(token);
}

std::expected<std::string, AppError> new_preview_id() {
  auto random = vk::crypto::random_bytes(16);
  if (!random || random->size() != 16) {
    return std::unexpected(AppError::crypto("random source unavailable"));
  }
  std::array<std::uint8_t, 16> r{};
  std::copy(random->begin(), random->end(), r.begin());
  return vk::codec::format_uuid(vk::codec::make_uuid_v4(r));
}

std::string preview_extension(std::string_view vault_path) {
  const std::string name = hv::vault_path_file_name(vault_path);
  const auto dot = name.rfind('.');
  return unicode_lower(dot == std::string::npos ? std::string_view(name)
                                                : std::string_view(name).substr(dot + 1));
}

std::optional<PreviewFileType> mime_for_extension(std::string_view vault_path) {
  const std::string extension = preview_extension(vault_path);
  if (extension.empty()) return std::nullopt;
  for (const auto& row : kTypeRows) {
    if (row.extension == extension) {
      return PreviewFileType{std::string(row.mime_type), row.mode, std::string(row.language)};
    }
  }
  return std::nullopt;
}

// ---- Registry ----------------------------------------------------------------------------------

std::expected<void, AppError> register_preview_token(AppState& state, std::uint64_t generation,
                                                     const std::string& token_text,
                                                     PreviewToken token) {
  Swept swept;
  {
    auto guard = lock_preview_sessions(state);
    if (!guard) return std::unexpected(std::move(guard.error()));
    if (generation != state.preview_generation.load()) return std::unexpected(expired_error());
    swept = sweep_expired(state, **guard);
    (*guard)->tokens.insert_or_assign(token_text, std::move(token));
  }
  finish_sweep(state, swept);
  return {};
}

std::expected<PreviewToken, AppError> resolve_preview_token(AppState& state,
                                                            const std::string& token_text) {
  Swept swept;
  std::optional<PreviewToken> copy;
  {
    auto guard = lock_preview_sessions(state);
    if (!guard) return std::unexpected(std::move(guard.error()));
    swept = sweep_expired(state, **guard);
    if (auto it = (*guard)->tokens.find(token_text); it != (*guard)->tokens.end()) {
      it->second.last_used = state.clock.monotonic();
      copy = it->second;
    }
  }
  finish_sweep(state, swept);
  if (!copy) return std::unexpected(expired_error());
  return std::move(*copy);
}

void close_preview(AppState& state, const std::string& token_text) {
  {
    auto guard = state.derived_media_preview.lock_ignoring_poison();
    if (!state.derived_media_preview.poisoned() && guard->has_value() &&
        (*guard)->token == token_text) {
      guard->reset();
    }
  }
  auto guard = state.preview_sessions.lock_ignoring_poison();
  if (state.preview_sessions.poisoned()) return;
  auto& tokens = guard->tokens;
  std::vector<std::string> work{token_text};
  while (!work.empty()) {
    const std::string text = std::move(work.back());
    work.pop_back();
    auto it = tokens.find(text);
    if (it == tokens.end()) continue;
    PreviewToken removed = std::move(it->second);
    tokens.erase(it);
    // Lock order: preview_sessions before the two caches.
    if (removed.cache_key) forget_preview_cache_key(state, *removed.cache_key);
    forget_preview_windows(state, text);
    for (const auto& [id, child] : tokens) {
      if (child.parent_token && *child.parent_token == text) work.push_back(id);
    }
  }
}

// ---- The converted stream ----------------------------------------------------------------------

std::expected<void, AppError> store_derived_media_preview(AppState& state,
                                                          std::uint64_t generation,
                                                          const std::string& token_text,
                                                          SecretBuffer bytes) {
  auto guard = state.derived_media_preview.lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (generation != state.preview_generation.load()) return std::unexpected(expired_error());
  (*guard)->reset();  // the previous stream wipes itself
  **guard = DerivedMediaPreview{token_text, std::move(bytes)};
  return {};
}

std::optional<vk::memory::SecureBytes> read_derived_media_range(AppState& state,
                                                                const std::string& token_text,
                                                                std::uint64_t start,
                                                                std::uint64_t end) {
  auto guard = state.derived_media_preview.lock_ignoring_poison();
  if (state.derived_media_preview.poisoned() || !guard->has_value()) return std::nullopt;
  const auto& stream = **guard;
  if (stream.token != token_text || start >= stream.bytes.size() || end < start) {
    return std::nullopt;
  }
  return copy_range(stream.bytes, start, std::min<std::uint64_t>(end, stream.bytes.size() - 1));
}

// ---- Byte cache --------------------------------------------------------------------------------

std::expected<std::uint64_t, AppError> store_preview_cache(AppState& state,
                                                           std::uint64_t generation,
                                                           const std::string& key,
                                                           std::string mime_type,
                                                           std::span<const std::uint8_t> bytes) {
  const std::uint64_t length = bytes.size();
  {
    // Checked before the copy: an entry the cache cannot hold would be evicted as soon as it is
    // stored and its token would then answer nothing.
    auto guard = state.preview_cache.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    if (length > (*guard)->capacity) {
      return std::unexpected(AppError::internal("Prepared preview exceeds the preview cache"));
    }
  }
  SecretBuffer buffer = secure_copy(bytes);
  auto guard = state.preview_cache.lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (generation != state.preview_generation.load()) return std::unexpected(expired_error());
  auto& cache = **guard;
  if (auto it = cache.entries.find(key); it != cache.entries.end()) {
    cache.total = saturating_sub(cache.total, it->second.length);
    cache.entries.erase(it);
  }
  cache.entries.emplace(key, PreviewCacheEntry{std::move(mime_type), std::move(buffer), length});
  cache.total = saturating_add(cache.total, length);
  touch_lru_key(cache.order, key);
  while (cache.total > cache.capacity && !cache.order.empty()) {
    const std::string oldest = cache.order.front();
    cache.order.erase(cache.order.begin());
    if (auto it = cache.entries.find(oldest); it != cache.entries.end()) {
      cache.total = saturating_sub(cache.total, it->second.length);
      cache.entries.erase(it);
    }
  }
  return length;
}

std::optional<vk::memory::SecureBytes> read_preview_cache_range(AppState& state,
                                                                const std::string& key,
                                                                std::uint64_t start,
                                                                std::uint64_t end) {
  auto guard = state.preview_cache.lock_ignoring_poison();
  if (state.preview_cache.poisoned()) return std::nullopt;
  auto& cache = *guard;
  auto it = cache.entries.find(key);
  if (it == cache.entries.end()) return std::nullopt;
  const std::uint64_t length = std::min<std::uint64_t>(it->second.length, it->second.bytes.size());
  if (length == 0) return vk::memory::SecureBytes{};
  const std::uint64_t from = std::min(start, length);
  const std::uint64_t through = std::min(end, length - 1);
  if (through < from) return vk::memory::SecureBytes{};
  auto copy = copy_range(it->second.bytes, from, through);
  touch_lru_key(cache.order, key);
  return copy;
}

// ---- Vault reads -------------------------------------------------------------------------------

std::expected<SecretBuffer, AppError> read_session_vault_file(
    AppState& state, const HiddenVaultAccess& session, const std::optional<SecretBuffer>& ark,
    const std::string& vault_path, std::uint64_t offset, std::uint64_t length) {
  std::optional<SecretBuffer> bytes;
  VK_TRY(with_session_container_context(
      state, session, ark, [&](hv::OpenContainer& c) -> std::expected<void, AppError> {
        auto read = hv::read_vault_file(c, vault_path, offset, length);
        if (!read) {
          return std::unexpected(
              AppError::internal("Failed to read preview chunk: " + read.error().diagnostic()));
        }
        bytes = std::move(*read);
        return {};
      }));
  return std::move(*bytes);
}

std::expected<PreviewFileFacts, AppError> stat_session_vault_path(
    AppState& state, const HiddenVaultAccess& session, const std::optional<SecretBuffer>& ark,
    const std::string& vault_path) {
  PreviewFileFacts facts;
  VK_TRY(with_session_container_context(
      state, session, ark, [&](hv::OpenContainer& c) -> std::expected<void, AppError> {
        auto stat = hv::stat_vault_path(c, vault_path);
        if (!stat) {
          return std::unexpected(
              AppError::internal("Failed to read preview info: " + stat.error().diagnostic()));
        }
        facts = PreviewFileFacts{stat->name, stat->size, stat->is_directory};
        return {};
      }));
  return facts;
}

// ---- Windows -----------------------------------------------------------------------------------

std::optional<vk::memory::SecureBytes> read_preview_window(AppState& state,
                                                           const std::string& owner,
                                                           std::uint64_t start, std::uint64_t end) {
  auto guard = state.preview_window_cache.lock_ignoring_poison();
  if (state.preview_window_cache.poisoned() || end < start) return std::nullopt;
  auto& cache = *guard;
  const std::string* best_key = nullptr;
  const PreviewWindow* best = nullptr;
  for (const auto& [key, window] : cache.windows) {
    if (window.owner != owner || window.length == 0) continue;
    if (window.start > start || end > window.end) continue;
    if (best == nullptr || window.end - window.start < best->end - best->start) {
      best = &window;
      best_key = &key;
    }
  }
  if (best == nullptr) return std::nullopt;
  auto copy = copy_range(best->bytes, start - best->start, end - best->start);
  touch_lru_key(cache.order, *best_key);
  return copy;
}

std::expected<void, AppError> load_preview_window(AppState& state, std::uint64_t generation,
                                                  const std::string& owner, std::uint64_t start,
                                                  std::span<const std::uint8_t> bytes) {
  SecretBuffer buffer = vk::memory::alloc_secret_buffer(bytes.size());
  if (!buffer.locked() && !bytes.empty()) buffer = vk::memory::alloc_secret_buffer(bytes.size());
  if (!bytes.empty()) std::memcpy(buffer.data(), bytes.data(), bytes.size());
  const std::uint64_t length = bytes.size();
  const std::uint64_t end = length == 0 ? start : saturating_add(start, length - 1);
  const std::string key = owner + ":" + std::to_string(start) + "-" + std::to_string(end);

  auto guard = state.preview_window_cache.lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (generation != state.preview_generation.load()) return std::unexpected(expired_error());
  auto& cache = **guard;
  if (auto it = cache.windows.find(key); it != cache.windows.end()) {
    cache.total = saturating_sub(cache.total, it->second.length);
    cache.windows.erase(it);
  }
  cache.windows.emplace(key, PreviewWindow{owner, std::move(buffer), start, end, length});
  cache.total = saturating_add(cache.total, length);
  touch_lru_key(cache.order, key);
  while (cache.total > cache.capacity && !cache.order.empty()) {
    const std::string oldest = cache.order.front();
    cache.order.erase(cache.order.begin());
    if (auto it = cache.windows.find(oldest); it != cache.windows.end()) {
      cache.total = saturating_sub(cache.total, it->second.length);
      cache.windows.erase(it);
    }
  }
  return {};
}

}  // namespace vk::app
