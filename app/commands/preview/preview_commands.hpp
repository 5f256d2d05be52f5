// File preview: the token registry, the converted stream, the two caches of decrypted bytes, the
// vault reads, the file-type table, the preview scheme's handler and the preview commands.
//
// Locks: `preview_sessions` before `preview_cache` and `preview_window_cache` (closing a
// preview); every other operation takes one member lock at a time. A preview operation reads
// `preview_generation` before its slow work and stores nothing once it has moved.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vk/app/app_error.hpp"
#include "vk/app/app_state.hpp"
#include "vk/app/assets.hpp"
#include "vk/app/dispatch.hpp"
#include "vk/app/preview_scheme.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/memory/secret_buffer.hpp"
#include "vk/memory/zeroizing_allocator.hpp"

namespace vk::app {

// ---- Command bodies ----------------------------------------------------------------------------

void close_preview_command(CommandContext& ctx);
void read_preview_text_command(CommandContext& ctx);
void open_preview_command(CommandContext& ctx);
void render_pdf_preview_page_command(CommandContext& ctx);

// ---- Texts and limits --------------------------------------------------------------------------

inline constexpr std::string_view kPreviewExpired = "Preview not available or expired.";
inline constexpr std::chrono::seconds kPreviewTokenIdle{120};
inline constexpr std::uint64_t kMaxPreviewAnswerBytes = 33'554'432;
inline constexpr std::uint64_t kMaxTextPreviewBytes = 2'097'152;
inline constexpr std::uint64_t kMaxSvgPreviewBytes = 2'097'152;
inline constexpr std::uint64_t kMaxDecodedImageBytes = 8'388'608;
inline constexpr std::uint64_t kMaxPdfPreviewBytes = 33'554'432;
inline constexpr std::uint64_t kInlineImageBytes = 131'072;
inline constexpr std::uint32_t kMainRenditionSide = 1600;
inline constexpr std::uint32_t kThumbnailSide = 320;
inline constexpr std::size_t kMaxPreviewPathBytes = 512;

// The member names the page sees ("text", "code", ...).
[[nodiscard]] std::string_view preview_mode_name(PreviewMode mode);
// "{scheme}://localhost/media/{token}".
[[nodiscard]] std::string preview_stream_url(std::string_view token);
// A fresh random version-4 UUID text.
[[nodiscard]] std::expected<std::string, AppError> new_preview_id();

// ---- Paths -------------------------------------------------------------------------------------

// The checks on the text as received (".." anywhere, a NUL byte, more than 512 bytes), then the
// normalised form: "/"-joined components without empty ones and ".", "/" when none is left.
[[nodiscard]] std::expected<std::string, AppError> normalize_preview_path(std::string_view path);

// ---- File types --------------------------------------------------------------------------------

struct PreviewFileType {
  std::string mime_type;
  PreviewMode mode = PreviewMode::Text;
  std::string language;
};
// The type of a vault path by the extension of its last component (a name without "." is
// looked up whole), lower-cased; nothing for an unknown extension.
[[nodiscard]] std::optional<PreviewFileType> mime_for_extension(std::string_view vault_path);
// That lower-cased extension ("" when the last component is empty).
[[nodiscard]] std::string preview_extension(std::string_view vault_path);

// ---- Registry ----------------------------------------------------------------------------------

[[nodiscard]] std::expected<void, AppError> register_preview_token(AppState& state,
                                                                   std::uint64_t generation,
                                                                   const std::string& token_text,
                                                                   PreviewToken token);
// A copy of the live token (its clock restarted), or Validation "Preview not available or
// expired.".
[[nodiscard]] std::expected<PreviewToken, AppError> resolve_preview_token(
    AppState& state, const std::string& token_text);
// Ends the token, every token hanging from it, their cache entries and windows, and the converted
// stream when the token owns it. Never fails.
void close_preview(AppState& state, const std::string& token_text);

// The state's one converted stream (a WebM or WAV file), owned by a token text.
[[nodiscard]] std::expected<void, AppError> store_derived_media_preview(
    AppState& state, std::uint64_t generation, const std::string& token_text, SecretBuffer bytes);
// Bytes start..end (inclusive, cut at the stream's end) when the stream belongs to the token.
[[nodiscard]] std::optional<vk::memory::SecureBytes> read_derived_media_range(
    AppState& state, const std::string& token_text, std::uint64_t start, std::uint64_t end);

// ---- Byte cache (prepared pictures) ------------------------------------------------------------

// Stores a copy of `bytes` under `key`; answers the stored length. An entry larger than the whole
// cache is refused (it would be evicted at once and leave a token that serves nothing).
[[nodiscard]] std::expected<std::uint64_t, AppError> store_preview_cache(
    AppState& state, std::uint64_t generation, const std::string& key, std::string mime_type,
    std::span<const std::uint8_t> bytes);
[[nodiscard]] std::optional<vk::memory::SecureBytes> read_preview_cache_range(
    AppState& state, const std::string& key, std::uint64_t start, std::uint64_t end);

// ---- Vault reads and windows -------------------------------------------------------------------

struct PreviewFileFacts {
  std::string name;
  std::uint64_t size = 0;
  bool is_directory = false;
};
[[nodiscard]] std::expected<SecretBuffer, AppError> read_session_vault_file(
    AppState& state, const HiddenVaultAccess& session, const std::optional<SecretBuffer>& ark,
    const std::string& vault_path, std::uint64_t offset, std::uint64_t length);
[[nodiscard]] std::expected<PreviewFileFacts, AppError> stat_session_vault_path(
    AppState& state, const HiddenVaultAccess& session, const std::optional<SecretBuffer>& ark,
    const std::string& vault_path);

// The smallest cached window of `owner` that covers start..end.
[[nodiscard]] std::optional<vk::memory::SecureBytes> read_preview_window(AppState& state,
                                                                        const std::string& owner,
                                                                        std::uint64_t start,
                                                                        std::uint64_t end);
[[nodiscard]] std::expected<void, AppError> load_preview_window(AppState& state,
                                                                std::uint64_t generation,
                                                                const std::string& owner,
                                                                std::uint64_t start,
                                                                std::span<const std::uint8_t> bytes);

// ---- The scheme --------------------------------------------------------------------------------

// The first and last byte of a Range header value against `total`; nothing when not usable.
[[nodiscard]] std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_preview_range(
    std::string_view value, std::uint64_t total);
[[nodiscard]] SchemeResponse preview_error_response(int status, std::string_view text,
                                                    bool with_range, std::uint64_t total);
[[nodiscard]] SchemeResponse handle_preview_request(AppState& state, const SchemeRequest& request);
// Installs handle_preview_request as the scheme's handler for `state` (kept by a weak reference).
void install_preview_handler(const std::shared_ptr<AppState>& state);

// ---- Opening ----------------------------------------------------------------------------------

// The body of open_preview after the argument was read; runs on a blocking thread.
[[nodiscard]] std::expected<nlohmann::ordered_json, AppError> open_preview(
    AppState& state, const std::string& vault_path);

// PDF pages, picture renditions and audio conversions are made by render programs that confine
// themselves; the program's own sandbox would keep it from starting one, so the launcher starts
// them all (call once the launcher runs).
void use_launcher_for_pdf_pages();

}  // namespace vk::app
