// The converted-media and archive previews: Matroska video repackaged as WebM, audio decoded to
// WAV, and the listing of a ZIP archive. The converted bytes become the state's one converted
// stream under a fresh preview token (see preview_commands.hpp for the registry and the stream).
#pragma once

#include <cstdint>

#include "vk/app/dispatch.hpp"

namespace vk::app {

void open_remuxed_video_preview_command(CommandContext& ctx);
void open_decoded_audio_preview_command(CommandContext& ctx);
void list_preview_archive_command(CommandContext& ctx);

// The largest source files the conversions read.
inline constexpr std::uint64_t kVideoSourceLimit = 536'870'912;
inline constexpr std::uint64_t kAudioSourceLimit = 67'108'864;

}  // namespace vk::app
