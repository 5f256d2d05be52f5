// The converted-media and archive previews: Matroska video repackaged as WebM, audio decoded to
// WAV, and the listing of a ZIP archive. The converted bytes become the state's one converted
// stream under a fresh preview token.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vk/app/app_error.hpp"
#include "vk/app/app_state.hpp"
#include "vk/app/dispatch.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/memory/secret_buffer.hpp"

namespace vk::app {

void open_remuxed_video_preview_command(CommandContext& ctx);
void open_decoded_audio_preview_command(CommandContext& ctx);
void list_preview_archive_command(CommandContext& ctx);

// ---- Texts and limits --------------------------------------------------------------------------

inline constexpr std::string_view kPreviewSchemeName = "vornakite-preview";
inline constexpr std::string_view kPreviewNotAvailable = "Preview not available or expired.";
inline constexpr std::uint64_t kVideoSourceLimit = 536'870'912;
inline constexpr std::uint64_t kAudioSourceLimit = 67'108'864;
inline constexpr std::size_t kMaxPreviewPathBytes = 512;

// ---- Paths and kinds ---------------------------------------------------------------------------

// ".." anywhere, a NUL byte, more than 512 bytes: each a Validation refusal.
[[nodiscard]] std::expected<void, AppError> check_preview_path(std::string_view path);
// Empty components and "." dropped; "/" when nothing is left.
[[nodiscard]] std::string normalize_preview_path(std::string_view path);
// The last component ("/" for the root).
[[nodiscard]] std::string preview_file_name(const std::string& normalized);
// The text after the last "." of the name (the whole name without one), lower-cased.
[[nodiscard]] std::string preview_extension(std::string_view file_name);

enum class MediaPreviewKind { Text, Code, Markdown, Image, Audio, Video, Pdf, Archive };
// The preview kind of an extension of the preview's extension table, or nothing.
[[nodiscard]] std::optional<MediaPreviewKind> preview_kind_for_extension(std::string_view ext);

// ---- Vault reads and the converted stream -------------------------------------------------------

struct PreviewFileFacts {
  std::uint64_t size = 0;
  bool is_directory = false;
};

[[nodiscard]] std::expected<PreviewFileFacts, AppError> stat_session_vault_path(
    AppState& state, const HiddenVaultAccess& session, const std::optional<SecretBuffer>& ark,
    std::string_view path);
// Up to `length` bytes from `offset` (fewer when the file ends first), kept in a secret buffer.
[[nodiscard]] std::expected<SecretBuffer, AppError> read_session_vault_file(
    AppState& state, const HiddenVaultAccess& session, const std::optional<SecretBuffer>& ark,
    std::string_view path, std::uint64_t offset, std::uint64_t length);

// A fresh random version-4 UUID text.
[[nodiscard]] std::expected<std::string, AppError> new_preview_token_text();
// Registers a token for a converted stream; refused when `generation` has moved.
[[nodiscard]] std::expected<void, AppError> register_converted_preview_token(
    AppState& state, std::uint64_t generation, const std::string& token);
// Makes `bytes` the state's one converted stream, owned by `token`; the stream held before is
// zeroed. Refused when `generation` has moved.
[[nodiscard]] std::expected<void, AppError> store_derived_media_preview(AppState& state,
                                                                        std::uint64_t generation,
                                                                        const std::string& token,
                                                                        SecretBuffer bytes);

}  // namespace vk::app
