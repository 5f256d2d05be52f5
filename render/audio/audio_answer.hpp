// What the audio render program (vornakite-audio-render) is handed and what it answers.
//
// Its standard input is a sealed memory file: a fixed request head, the extension hint, then the
// audio file's bytes. It answers on its standard output in fixed heads. A conversion's samples go
// out while it decodes: a start head (rate, channel count and the PCM bytes the file claims, for
// the reader's buffer), then PCM parts, each a head and its bytes, then the end: a WAV head (the
// whole WAV file's length) for a conversion, or any other outcome, which voids the parts before
// it (a failure's head is followed by its text). The reader trusts nothing of it but a known
// outcome code, a known error kind and sizes within the conversion's limit: it holds every head
// to the start's rate and channel count and the WAV head to the PCM bytes it took, writes the WAV
// header and works out the duration itself, and makes every message itself (a failure's text
// only picks one of the decoder's own texts, of the kind the reader gives it).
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
  kPcmStart = 6,  // `length`: the PCM bytes the file claims (0 when it does not say); none follow
  kPcm = 7,       // `length` PCM bytes follow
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
