// Audio conversion through the audio render program (vornakite-audio-render), never inside this
// process: FFmpeg and the codec libraries behind it parse files from anywhere, so they run only in
// the confined, short-lived program, which is handed the file as a sealed memory file, answers
// through a pipe and is killed at its deadline. Where the decoder is linked in directly (the fuzz
// targets), it is called in the process.
#include "vk/media/audio_wav.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "audio_decoder.hpp"
#include "audio_decoder/audio_answer.hpp"
#include "render_launch.hpp"
#include "wav_pcm.hpp"

namespace vk::media {

#if !defined(VK_AUDIO_DECODER_LINKED)
namespace {

namespace rl = render_launch;

// The program's own alarm answers at the wall-clock budget; this side waits a little longer.
constexpr auto kDeadlineGrace = std::chrono::seconds(2);

#if defined(VORNAKITE_TEST_HOOKS)
std::mutex g_options_lock;
std::vector<std::string> g_options;
#endif

std::vector<std::string> test_options() {
#if defined(VORNAKITE_TEST_HOOKS)
  std::lock_guard hold(g_options_lock);
  return g_options;
#else
  return {};
#endif
}

std::expected<DecodedAudio, MediaError> converted_by_program(std::span<const std::uint8_t> input,
                                                             std::string_view extension_hint) {
  const auto program = find_audio_render_program();
  if (!program) return std::unexpected(decode_error("the audio decoder is not installed"));
  rl::Fd program_file(program->fd);
  // The hint is the file name's extension: a short text, never more than the program takes.
  const std::string_view hint = extension_hint.substr(0, 64);
  detail::AudioRequestHead request;
  request.hint_length = static_cast<std::uint32_t>(hint.size());
  rl::Fd source(rl::sealed_memory_file(
      "vornakite-audio",
      {std::span(reinterpret_cast<const std::uint8_t*>(&request), sizeof request),
       std::span(reinterpret_cast<const std::uint8_t*>(hint.data()), hint.size()), input}));
  if (source.fd < 0) return std::unexpected(decode_error(std::strerror(errno)));
  int pipe_fds[2];
  if (!rl::answer_pipe(pipe_fds)) return std::unexpected(decode_error(std::strerror(errno)));
  rl::Fd answer(pipe_fds[0]);
  rl::Fd answer_end(pipe_fds[1]);
  std::vector<std::string> argv{program->path};
  for (auto& option : test_options()) argv.push_back(std::move(option));
  auto started = rl::start(*program, argv, source.fd, answer_end.fd);
  if (!started) return std::unexpected(decode_error("the audio decoder could not be started"));
  source.reset();
  answer_end.reset();
  rl::Running running(*started, nullptr);

  const auto deadline =
      rl::Clock::now() + std::chrono::seconds(detail::kAudioWallSeconds) + kDeadlineGrace;
  auto over_deadline = [&] {
    running.kill();
    return std::unexpected(decode_error("time limit"));
  };
  detail::AudioAnswerHead head;
  const auto got =
      rl::read_exact(answer.fd, reinterpret_cast<std::uint8_t*>(&head), sizeof head, deadline);
  if (got == rl::ReadResult::kDeadline) return over_deadline();
  if (got != rl::ReadResult::kDone || head.magic != detail::kAudioAnswerMagic)
    return std::unexpected(decode_error("the decoder stopped"));
  switch (head.outcome) {
    case detail::AudioOutcome::kWav: break;
    case detail::AudioOutcome::kFailed: {
      if (head.length > 200 ||
          (head.error_kind != static_cast<std::uint32_t>(MediaErrorKind::Decode) &&
           head.error_kind != static_cast<std::uint32_t>(MediaErrorKind::UnsupportedFormat)))
        return std::unexpected(decode_error("the decoder answered malformed output"));
      std::string text(static_cast<std::size_t>(head.length), '\0');
      const auto read = rl::read_exact(answer.fd, reinterpret_cast<std::uint8_t*>(text.data()),
                                       text.size(), deadline);
      if (read == rl::ReadResult::kDeadline) return over_deadline();
      if (read != rl::ReadResult::kDone) return std::unexpected(decode_error("the decoder stopped"));
      return std::unexpected(
          MediaError{static_cast<MediaErrorKind>(head.error_kind), rl::plain_detail(text)});
    }
    case detail::AudioOutcome::kTimeLimit: return std::unexpected(decode_error("time limit"));
    case detail::AudioOutcome::kMemoryLimit: return std::unexpected(decode_error("memory limit"));
    case detail::AudioOutcome::kNoSandbox:
      return std::unexpected(decode_error("the decoder could not confine itself"));
    default: return std::unexpected(decode_error("the decoder stopped"));
  }
  // A WAV file of the conversion's own form: the header this side would write for the rate, the
  // channel count and the PCM length the program names, within the PCM limit.
  if (head.length < detail::kWavHeaderBytes ||
      head.length - detail::kWavHeaderBytes > kPcmLimitBytes || head.sample_rate == 0 ||
      head.channels == 0 || head.channels > 65535 ||
      (head.length - detail::kWavHeaderBytes) % (2 * head.channels) != 0)
    return std::unexpected(decode_error("the decoder answered malformed output"));
  const auto pcm_bytes = static_cast<std::uint32_t>(head.length - detail::kWavHeaderBytes);
  const auto channels = static_cast<std::uint16_t>(head.channels);
  DecodedAudio audio;
  audio.wav.resize(static_cast<std::size_t>(head.length));
  const auto read = rl::read_exact(answer.fd, audio.wav.data(), audio.wav.size(), deadline);
  if (read == rl::ReadResult::kDeadline) return over_deadline();
  if (read != rl::ReadResult::kDone) return std::unexpected(decode_error("the decoder stopped"));
  const auto header = detail::wav_header(pcm_bytes, head.sample_rate, channels);
  if (std::memcmp(audio.wav.data(), header.data(), header.size()) != 0)
    return std::unexpected(decode_error("the decoder answered malformed output"));
  audio.sample_rate = head.sample_rate;
  audio.channels = channels;
  audio.duration_secs = static_cast<double>(pcm_bytes) / (2.0 * channels) / head.sample_rate;
  return audio;
}

}  // namespace

#if defined(VORNAKITE_TEST_HOOKS)
void set_audio_render_options_for_test(std::vector<std::string> options) {
  std::lock_guard hold(g_options_lock);
  g_options = std::move(options);
}
#endif
#endif

std::optional<PdfRenderProgramFile> find_audio_render_program() {
#if defined(VORNAKITE_TEST_HOOKS) && defined(VK_AUDIO_RENDER_BUILD_PATH)
  return render_launch::find_program(kAudioRenderProgram, VK_AUDIO_RENDER_BUILD_PATH);
#else
  return render_launch::find_program(kAudioRenderProgram, nullptr);
#endif
}

std::expected<DecodedAudio, MediaError> decode_audio_to_wav(std::span<const std::uint8_t> input,
                                                            std::string_view extension_hint) {
#if defined(VK_AUDIO_DECODER_LINKED)
  return detail::decode_audio_with_ffmpeg(input, extension_hint);
#else
  return converted_by_program(input, extension_hint);
#endif
}

}  // namespace vk::media
