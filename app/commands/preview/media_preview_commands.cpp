// open_remuxed_video_preview, open_decoded_audio_preview and list_preview_archive. The
// conversions and the archive reads run on the blocking pool, which answers the command.
#include "preview/media_preview_commands.hpp"

#include <fmt/format.h>

#include "vk/app/dispatch.hpp"
#include "preview/preview_commands.hpp"
#include "vk/base/try.hpp"
#include "vk/media/audio_wav.hpp"
#include "vk/media/webm_remux.hpp"
#include "vk/media/zip_listing.hpp"

namespace vk::app {
namespace {

using ojson = nlohmann::ordered_json;

struct SessionCopy {
  HiddenVaultAccess session;
  std::optional<SecretBuffer> ark;
};

std::expected<std::shared_ptr<SessionCopy>, AppError> take_session(AppState& state) {
  auto session = refresh_hidden_vault_session(state);
  if (!session) return std::unexpected(std::move(session.error()));
  return std::make_shared<SessionCopy>(SessionCopy{std::move(*session), copy_unlocked_ark(state)});
}

AppError folder_refused() {
  return AppError::validation("Folders cannot be opened directly.");
}

struct Source {
  std::string file_name;
  SecretBuffer bytes;
};

// Reads the whole file after the directory and size checks; `too_large` is the refusal text.
std::expected<Source, AppError> read_whole_source(AppState& state, const SessionCopy& copy,
                                                  const std::string& path, std::uint64_t limit,
                                                  const std::string& too_large) {
  auto facts = stat_session_vault_path(state, copy.session, copy.ark, path);
  if (!facts) return std::unexpected(std::move(facts.error()));
  if (facts->is_directory) return std::unexpected(folder_refused());
  if (facts->size > limit) return std::unexpected(AppError::validation(too_large));
  auto bytes = read_session_vault_file(state, copy.session, copy.ark, path, 0, facts->size);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return Source{std::move(facts->name), std::move(*bytes)};
}

// Registers a token for the converted stream and moves the converted bytes into the slot. The
// token names its source file but is served only from the stream (its length and type).
std::expected<std::string, AppError> publish_stream(AppState& state, std::uint64_t generation,
                                                    const std::string& path,
                                                    std::string file_name, PreviewMode mode,
                                                    const std::string& mime_type,
                                                    SecretBuffer stream) {
  auto token = new_preview_id();
  if (!token) return std::unexpected(std::move(token.error()));
  PreviewToken registered;
  registered.id = *token;
  registered.vault_path = path;
  registered.file_name = std::move(file_name);
  registered.mime_type = mime_type;
  registered.preview_mode = mode;
  registered.size_bytes = stream.size();
  registered.stream_len = stream.size();
  registered.stream_mime_type = mime_type;
  registered.last_used = state.clock.monotonic();
  VK_TRY(register_preview_token(state, generation, *token, std::move(registered)));
  VK_TRY(store_derived_media_preview(state, generation, *token, std::move(stream)));
  return token;
}

// A stream made in a zeroizing vector: the slot keeps locked secret memory, so the bytes are
// copied there once and the vector is released (and zeroed) right after.
std::expected<std::string, AppError> publish_stream(AppState& state, std::uint64_t generation,
                                                    const std::string& path,
                                                    std::string file_name, PreviewMode mode,
                                                    const std::string& mime_type,
                                                    vk::media::MediaBytes converted) {
  SecretBuffer stream = vk::memory::copy_secret_from_slice(
      std::span<const std::uint8_t>(converted.data(), converted.size()));
  converted = {};
  return publish_stream(state, generation, path, std::move(file_name), mode, mime_type,
                        std::move(stream));
}

}  // namespace

void open_remuxed_video_preview_command(CommandContext& ctx) {
  auto vault_path = ctx.args.required<std::string>("vaultPath");
  if (!vault_path) return ctx.answer_args_error(vault_path.error());
  AppState& state = *ctx.state;
  if (auto ok = require_unlocked(state); !ok) return ctx.answer(std::unexpected(ok.error()));
  const std::uint64_t generation = state.preview_generation.load();
  auto checked = normalize_preview_path(*vault_path);
  if (!checked) return ctx.answer(std::unexpected(std::move(checked.error())));
  const std::string path = std::move(*checked);
  if (preview_extension(path) != "mkv") {
    return ctx.answer(
        std::unexpected(AppError::validation("Remuxed playback is only available for MKV files.")));
  }
  auto copy = take_session(state);
  if (!copy) return ctx.answer(std::unexpected(std::move(copy.error())));
  answer_from_blocking_pool(
      ctx, [state = ctx.state, copy = std::move(*copy), path, generation]() -> BodyResult {
        vk::media::MediaBytes webm;
        std::string file_name;
        {
          auto source = read_whole_source(
              *state, *copy, path, kVideoSourceLimit,
              fmt::format("Video repackaging is currently limited to {} MB source files.",
                          kVideoSourceLimit >> 20));
          if (!source) return std::unexpected(std::move(source.error()));
          file_name = std::move(source->file_name);
          auto remuxed = vk::media::remux_to_webm(source->bytes.bytes());
          if (!remuxed) {
            return std::unexpected(AppError::validation(
                fmt::format("Video repackaging failed: {}", remuxed.error().display())));
          }
          webm = std::move(*remuxed);
        }  // the source bytes are released here
        const std::uint64_t size = webm.size();
        auto token = publish_stream(*state, generation, path, std::move(file_name),
                                    PreviewMode::Video, "video/webm", std::move(webm));
        if (!token) return std::unexpected(std::move(token.error()));
        ojson answer = ojson::object();
        answer["token"] = *token;
        answer["streamUrl"] = preview_stream_url(*token);
        answer["mimeType"] = "video/webm";
        answer["sizeBytes"] = size;
        return answer;
      });
}

void open_decoded_audio_preview_command(CommandContext& ctx) {
  auto vault_path = ctx.args.required<std::string>("vaultPath");
  if (!vault_path) return ctx.answer_args_error(vault_path.error());
  AppState& state = *ctx.state;
  if (auto ok = require_unlocked(state); !ok) return ctx.answer(std::unexpected(ok.error()));
  const std::uint64_t generation = state.preview_generation.load();
  auto checked = normalize_preview_path(*vault_path);
  if (!checked) return ctx.answer(std::unexpected(std::move(checked.error())));
  const std::string path = std::move(*checked);
  const auto type = mime_for_extension(path);
  if (!type) {
    return ctx.answer(
        std::unexpected(AppError::validation("This file type is not yet supported internally.")));
  }
  if (type->mode != PreviewMode::Audio) {
    return ctx.answer(std::unexpected(
        AppError::validation("Decoded playback is only available for audio files.")));
  }
  const std::string extension = preview_extension(path);
  auto copy = take_session(state);
  if (!copy) return ctx.answer(std::unexpected(std::move(copy.error())));
  answer_from_blocking_pool(
      ctx,
      [state = ctx.state, copy = std::move(*copy), path, extension, generation]() -> BodyResult {
        std::optional<vk::media::DecodedAudio> decoded;
        std::string file_name;
        {
          auto source = read_whole_source(
              *state, *copy, path, kAudioSourceLimit,
              fmt::format("Audio conversion is currently limited to {} MB source files.",
                          kAudioSourceLimit >> 20));
          if (!source) return std::unexpected(std::move(source.error()));
          file_name = std::move(source->file_name);
          auto audio = vk::media::decode_audio_to_wav(source->bytes.bytes(), extension);
          if (!audio) {
            return std::unexpected(AppError::validation(
                fmt::format("Audio conversion failed: {}", audio.error().display())));
          }
          decoded = std::move(*audio);
        }
        const std::uint64_t size = decoded->wav.size();
        auto token = publish_stream(*state, generation, path, std::move(file_name),
                                    PreviewMode::Audio, "audio/wav", std::move(decoded->wav));
        if (!token) return std::unexpected(std::move(token.error()));
        ojson answer = ojson::object();
        answer["token"] = *token;
        answer["streamUrl"] = preview_stream_url(*token);
        answer["mimeType"] = "audio/wav";
        answer["sizeBytes"] = size;
        answer["durationSecs"] = decoded->duration_secs;
        answer["sampleRate"] = decoded->sample_rate;
        answer["channels"] = decoded->channels;
        return answer;
      });
}

void list_preview_archive_command(CommandContext& ctx) {
  auto vault_path = ctx.args.required<std::string>("vaultPath");
  if (!vault_path) return ctx.answer_args_error(vault_path.error());
  AppState& state = *ctx.state;
  if (auto ok = require_unlocked(state); !ok) return ctx.answer(std::unexpected(ok.error()));
  auto checked = normalize_preview_path(*vault_path);
  if (!checked) return ctx.answer(std::unexpected(std::move(checked.error())));
  auto copy = take_session(state);
  if (!copy) return ctx.answer(std::unexpected(std::move(copy.error())));
  answer_from_blocking_pool(
      ctx, [state = ctx.state, copy = std::move(*copy), path = std::move(*checked)]() -> BodyResult {
        auto facts = stat_session_vault_path(*state, copy->session, copy->ark, path);
        if (!facts) return std::unexpected(std::move(facts.error()));
        if (facts->is_directory) return std::unexpected(folder_refused());
        const std::uint64_t start = vk::media::zip_tail_start(facts->size);
        auto tail = read_session_vault_file(*state, copy->session, copy->ark, path, start,
                                            facts->size - start);
        if (!tail) return std::unexpected(std::move(tail.error()));
        auto location = vk::media::locate_zip_central_directory(tail->bytes(), facts->size);
        if (!location) return std::unexpected(AppError::validation(location.error().message));
        auto directory = read_session_vault_file(*state, copy->session, copy->ark, path,
                                                 location->offset, location->size);
        if (!directory) return std::unexpected(std::move(directory.error()));
        auto walk =
            vk::media::walk_zip_central_directory(directory->bytes(), location->entry_count_total);
        if (!walk) return std::unexpected(AppError::validation(walk.error().message));
        ojson entries = ojson::array();
        for (const auto& e : walk->entries) {
          ojson row = ojson::object();
          row["path"] = e.path;
          row["sizeBytes"] = e.size_bytes;
          row["compressedBytes"] = e.compressed_bytes;
          row["isDirectory"] = e.is_directory;
          row["isEncrypted"] = e.is_encrypted;
          entries.push_back(std::move(row));
        }
        ojson answer = ojson::object();
        answer["entries"] = std::move(entries);
        answer["entryCountTotal"] = location->entry_count_total;
        answer["truncated"] = walk->truncated;
        return answer;
      });
}

}  // namespace vk::app
