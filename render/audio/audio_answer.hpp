// What the audio render program (vornakite-audio-render) is handed and what it answers.
//
// Its standard input is a sealed memory file: a fixed request head, the extension hint, then the
// audio file's bytes. It answers on its standard output one fixed head followed by the WAV file
// (for a conversion) or the failure's text. The reader trusts nothing of it but a known outcome
// code and sizes within the conversion's limit: it checks the WAV header against the head's rate,
// channel count and length, works out the duration itself, and makes every message itself (a
// failure's text only picks one of the decoder's own texts, of the kind the reader gives it).
#pragma once

#include <cstdint>

namespace vk::media::detail {

inline constexpr std::uint32_t kAudioRequestMagic = 0x51414b56;  // "VKAQ"
inline constexpr std::uint32_t kAudioAnswerMagic = 0x41414b56;   // "VKAA"

struct AudioRequestHead {
  std::uint32_t magic = kAudioRequestMagic;
  std::uint32_t hint_length = 0;
};

enum class AudioOutcome : std::uint32_t {
  kWav = 0,
  kFailed = 1,  // `error_kind` and the text follow
  kTimeLimit = 2,
  kMemoryLimit = 3,
  kBadInput = 4,
  kNoSandbox = 5,
};

struct AudioAnswerHead {
  std::uint32_t magic = kAudioAnswerMagic;
  AudioOutcome outcome = AudioOutcome::kBadInput;
  std::uint32_t error_kind = 0;  // MediaErrorKind
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
  std::uint32_t reserved = 0;
  std::uint64_t length = 0;  // bytes that follow
};

// The budget of one conversion: the input (at most 64 MiB) and the decoder's copy of it, the PCM
// buffer (at most 256 MiB) and the WAV file made from it, with room for FFmpeg and its threads.
inline constexpr unsigned kAudioCpuSeconds = 20;
inline constexpr unsigned kAudioWallSeconds = 30;
inline constexpr std::uint64_t kAudioAddressSpaceBytes = std::uint64_t{3} << 29;  // 1.5 GiB

}  // namespace vk::media::detail
