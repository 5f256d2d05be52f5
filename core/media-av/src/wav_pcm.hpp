// The WAV writing and the channel pre-scan, shared by the audio decoder (a module of its own,
// see audio_decoder.hpp) and the rest of the media conversions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vk::media::detail {

inline constexpr std::size_t kWavHeaderBytes = 44;

// The 44-byte header of a 16-bit PCM WAV file holding `count` data bytes.
[[nodiscard]] std::array<std::uint8_t, kWavHeaderBytes> wav_header(std::uint32_t count,
                                                                   std::uint32_t sample_rate,
                                                                   std::uint16_t channels);

}  // namespace vk::media::detail
