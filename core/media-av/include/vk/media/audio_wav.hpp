// Decoding an audio file held in memory into a 16-bit PCM WAV file through FFmpeg, restricted to
// a few demuxers and decoders and to in-memory input: no file or network is ever opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vk/media/media_error.hpp"
#include "vk/memory/secret_buffer.hpp"
#include "vk/media/pdf_engine.hpp"
#include "vk/media/webm_remux.hpp"

namespace vk::media {

inline constexpr std::size_t kPcmLimitBytes = 268'435'456;

struct DecodedAudio {
  // The WAV file, in the block it was written into as the samples arrived (moved on, never
  // copied: a copy would hold the samples twice).
  vk::memory::SecretBuffer wav;
  double duration_secs = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

// `extension_hint` is the file name's lower-case extension (empty for none). The decoder runs in
// the audio render program (kAudioRenderProgram), never in this process: a conversion that
// aborts, crashes, hangs or overruns the program's budget fails with a decode error ("time limit",
// "memory limit", "the decoder stopped"), and so does one for which no program is installed.
[[nodiscard]] std::expected<DecodedAudio, MediaError> decode_audio_to_wav(
    std::span<const std::uint8_t> input, std::string_view extension_hint);

// A 44-byte header followed by the PCM bytes (signed 16-bit little-endian, interleaved).
[[nodiscard]] std::expected<MediaBytes, MediaError> write_pcm_wav(std::span<const std::uint8_t> pcm,
                                                                  std::uint32_t sample_rate,
                                                                  std::uint16_t channels);

// The channel counts a WAVE or AIFF file declares, read by following its chunks from offset 0;
// the first count outside 1..32 is refused. Other files are not looked at.
[[nodiscard]] std::expected<void, MediaError> prescan_declared_channels(
    std::span<const std::uint8_t> input);

// The audio render program's file name, looked up beside the running executable and in
// ../lib/vornakite/ from its folder (checked as the PDF render program is, pdf_engine.hpp).
inline constexpr std::string_view kAudioRenderProgram = "vornakite-audio-render";

// The audio render program to start, found and checked as the PDF one is
// (find_pdf_render_program); nothing when none is installed.
[[nodiscard]] std::optional<RenderProgramFile> find_audio_render_program();

// Ends the audio render program started in advance for the next conversion, if one waits (a
// conversion has the next one started once it has its answer; a start under way is waited for
// and its program ended too). Called on every lock; at exit the program ends by itself.
void stop_spare_audio_renderer();

#if defined(VORNAKITE_TEST_HOOKS)
// The process handle of the program waiting for the next conversion, once a start under way
// has ended; -1 for none.
[[nodiscard]] int spare_audio_renderer_for_test();

// Test options handed to the audio render program at every start (its --fault= and
// --short-budget); empty: none. A program started in advance with other options is not used.
void set_audio_render_options_for_test(std::vector<std::string> options);

// Where the last conversion read from a render program wrote its WAV file as the samples
// arrived; nullptr before the first.
[[nodiscard]] const std::uint8_t* last_converted_wav_for_test();

// Starts the audio render program with `options` (its --probe, with or without Landlock) and
// answers what it writes until it ends.
[[nodiscard]] std::expected<std::string, std::string> run_audio_render_program_for_test(
    const std::vector<std::string>& options);
#endif

}  // namespace vk::media
