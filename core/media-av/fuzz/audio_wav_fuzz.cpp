// The channel pre-scan and the whitelisted FFmpeg path over any byte string; the first byte picks
// the extension hint. A success is a WAV of exactly 44 + PCM bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vk/media/audio_wav.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kHints[] = {"", "wav", "mp3", "flac", "ogg", "aiff", "m4a"};
  const auto hint = kHints[data[0] % std::size(kHints)];
  auto out = vk::media::decode_audio_to_wav({data + 1, size - 1}, hint);
  if (!out) return 0;
  if (out->wav.size() < 46 || out->channels == 0 || out->channels > 65'535 ||
      out->sample_rate == 0) {
    std::abort();
  }
  const std::uint32_t pcm = out->wav[40] | (out->wav[41] << 8) | (out->wav[42] << 16) |
                            (static_cast<std::uint32_t>(out->wav[43]) << 24);
  if (pcm + 44ULL != out->wav.size() || pcm > vk::media::kPcmLimitBytes) std::abort();
  return 0;
}
