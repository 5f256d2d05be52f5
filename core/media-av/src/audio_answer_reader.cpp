#include "audio_answer_reader.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "audio/audio_answer.hpp"
#include "large_pages.hpp"
#include "wav_pcm.hpp"

namespace vk::media::detail {

namespace {

namespace rl = render_launch;

#if defined(VORNAKITE_TEST_HOOKS)
std::atomic<const std::uint8_t*> g_last_converted_wav{nullptr};
#endif

// A count the decoder's text names between `before` and `after`: 1 to 10 digits.
std::optional<std::uint64_t> count_between(std::string_view text, std::string_view before,
                                           std::string_view after) {
  if (!text.starts_with(before) || !text.ends_with(after) ||
      text.size() <= before.size() + after.size())
    return std::nullopt;
  const std::string_view digits =
      text.substr(before.size(), text.size() - before.size() - after.size());
  if (digits.size() > 10) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// The failure the program answered, worded by this side. A text the decoder writes (one of its
// fixed texts, or one that names a count) becomes this side's copy of it, of the kind this side
// gives it; any other text, the FFmpeg description of a failure among them, becomes a fixed text
// of its own. The program never chooses what a message says or what kind of failure it is.
MediaError answered_failure(std::string_view text) {
  constexpr struct {
    std::string_view text;
    MediaErrorKind kind;
  } kFixed[] = {
      {"unsupported feature: core (probe): no suitable format reader found",
       MediaErrorKind::Decode},
      {"no audio track found", MediaErrorKind::Decode},
      {"too many channels", MediaErrorKind::UnsupportedFormat},
      {"stream reports zero sample rate or channels", MediaErrorKind::Decode},
      {"audio parameters change mid-stream", MediaErrorKind::UnsupportedFormat},
      {"decoded audio too large for WAV", MediaErrorKind::UnsupportedFormat},
      {"unsupported sample format", MediaErrorKind::Decode},
  };
  for (const auto& known : kFixed) {
    if (text == known.text) return MediaError{known.kind, std::string(known.text)};
  }
  const std::string limit = "decoded audio exceeds the " + std::to_string(kPcmLimitBytes >> 20) +
                            " MiB conversion limit";
  if (text == limit) return unsupported_format(limit);
  if (const auto n = count_between(text, "audio declares ", " channels"))
    return unsupported_format("audio declares " + std::to_string(*n) + " channels");
  if (const auto n = count_between(text, "no decodable audio frames found (", " corrupt packets)"))
    return decode_error("no decodable audio frames found (" + std::to_string(*n) +
                        " corrupt packets)");
  return decode_error("the audio could not be decoded");
}

}  // namespace

AudioAnswer read_audio_answer(int fd, rl::Clock::time_point deadline) {
  auto failed = [](std::string_view reason) {
    return AudioAnswer{std::unexpected(decode_error(std::string(reason)))};
  };
  auto over_deadline = [&] {
    AudioAnswer late = failed("time limit");
    late.over_deadline = true;
    return late;
  };
  bool started = false;  // the program has named its samples' rate and channels
  auto ended = [&] {
    AudioAnswer stopped = failed("the decoder stopped");
    stopped.unanswered = !started;
    return stopped;
  };
  // The samples arrive while the program decodes; they are taken into the WAV file's buffer
  // behind the room for its header, which is written here once the program has named the end.
  // The buffer grows with what arrives: the length the program claims is only a hint, held to
  // the limit, for address space to grow into (a page costs memory only once a sample is in it).
  DecodedAudio audio;
  vk::memory::GrowingSecretBuffer wav;
  wav.extend(kWavHeaderBytes);
  AudioAnswerHead head;
  while (true) {
    const auto got =
        rl::read_exact(fd, reinterpret_cast<std::uint8_t*>(&head), sizeof head, deadline);
    if (got == rl::ReadResult::kDeadline) return over_deadline();
    // Ended without naming the end: as if it had not answered (what it sent is void).
    if (got == rl::ReadResult::kEnded) return ended();
    if (got != rl::ReadResult::kDone || head.magic != kAudioAnswerMagic)
      return failed("the decoder stopped");
    if (head.outcome != AudioOutcome::kPcmStart && head.outcome != AudioOutcome::kPcm) break;
    const std::size_t pcm_bytes = wav.size() - kWavHeaderBytes;
    if (head.outcome == AudioOutcome::kPcmStart) {
      if (started || head.sample_rate == 0 || head.channels == 0 || head.channels > 65535)
        return failed("the decoder answered malformed output");
      started = true;
      audio.sample_rate = head.sample_rate;
      audio.channels = static_cast<std::uint16_t>(head.channels);
      // Room for what the file claims, never past the limit; a wrong claim costs only growth.
      // Large pages: hundreds of megabytes are written once, front to back, as they arrive.
      if (head.length > 0) {
        wav.reserve(kWavHeaderBytes + static_cast<std::size_t>(std::min<std::uint64_t>(
                                          head.length, kPcmLimitBytes)));
        advise_large_pages(wav);
      }
      continue;
    }
    if (!started || head.sample_rate != audio.sample_rate || head.channels != audio.channels ||
        head.length == 0 || head.length > kPcmLimitBytes - pcm_bytes)
      return failed("the decoder answered malformed output");
    const auto part = static_cast<std::size_t>(head.length);
    const std::size_t at = wav.size();
    if (at + part > wav.capacity()) {
      // Past the claim: twice the room, never past the limit; the samples taken move with the
      // block, they are not copied.
      wav.reserve(
          std::max(at + part, std::min(2 * wav.capacity(), kWavHeaderBytes + kPcmLimitBytes)));
      advise_large_pages(wav);
    }
    const auto read = rl::read_exact(fd, wav.extend(part), part, deadline);
    if (read == rl::ReadResult::kDeadline) return over_deadline();
    if (read == rl::ReadResult::kEnded) return ended();
    if (read != rl::ReadResult::kDone) return failed("the decoder stopped");
  }
  switch (head.outcome) {
    case AudioOutcome::kWav: break;
    case AudioOutcome::kFailed: {
      // The kind the program names is not taken: the text decides it.
      if (head.length > 200) return failed("the decoder answered malformed output");
      std::string text(static_cast<std::size_t>(head.length), '\0');
      const auto read = rl::read_exact(fd, reinterpret_cast<std::uint8_t*>(text.data()),
                                       text.size(), deadline);
      if (read == rl::ReadResult::kDeadline) return over_deadline();
      if (read != rl::ReadResult::kDone) return failed("the decoder stopped");
      return AudioAnswer{std::unexpected(answered_failure(text))};
    }
    case AudioOutcome::kTimeLimit: return failed("time limit");
    case AudioOutcome::kMemoryLimit: return failed("memory limit");
    case AudioOutcome::kNoSandbox: return failed("the decoder could not confine itself");
    default: return failed("the decoder stopped");
  }
  // A WAV file of the conversion's own form: the samples taken, whole frames of the start's
  // channel count, at the start's rate, of the length the end names.
  const std::size_t pcm_length = wav.size() - kWavHeaderBytes;
  if (!started || pcm_length == 0 || head.sample_rate != audio.sample_rate ||
      head.channels != audio.channels || head.length != wav.size() ||
      pcm_length % (2 * audio.channels) != 0)
    return failed("the decoder answered malformed output");
  const auto pcm_bytes = static_cast<std::uint32_t>(pcm_length);
  const auto channels = audio.channels;
  const auto header = wav_header(pcm_bytes, audio.sample_rate, channels);
  std::copy(header.begin(), header.end(), wav.data());
  audio.duration_secs = static_cast<double>(pcm_bytes) / (2.0 * channels) / head.sample_rate;
  audio.wav = wav.finish();
#if defined(VORNAKITE_TEST_HOOKS)
  g_last_converted_wav.store(audio.wav.data());
#endif
  return AudioAnswer{std::move(audio)};
}

}  // namespace vk::media::detail

#if defined(VORNAKITE_TEST_HOOKS)
const std::uint8_t* vk::media::last_converted_wav_for_test() {
  return detail::g_last_converted_wav.load();
}
#endif
