// The parts of the audio conversion that need no decoder: the WAV file writer and the pre-scan of
// the channel counts a WAVE or AIFF file declares.
#include <fmt/format.h>

#include <cstring>
#include <optional>

#include "vk/media/audio_wav.hpp"
#include "wav_pcm.hpp"

namespace vk::media {
namespace {

using Input = std::span<const std::uint8_t>;

MediaError channels_declared(unsigned count) {
  return unsupported_format(fmt::format("audio declares {} channels", count));
}
MediaError too_large_for_wav() {
  return unsupported_format("decoded audio too large for WAV");
}

bool tag_at(Input in, std::uint64_t at, const char (&tag)[5]) {
  return at + 4 <= in.size() && std::memcmp(in.data() + at, tag, 4) == 0;
}
std::uint32_t le32(Input in, std::uint64_t at) {
  return static_cast<std::uint32_t>(in[at]) | (static_cast<std::uint32_t>(in[at + 1]) << 8) |
         (static_cast<std::uint32_t>(in[at + 2]) << 16) |
         (static_cast<std::uint32_t>(in[at + 3]) << 24);
}
std::uint32_t be32(Input in, std::uint64_t at) {
  return (static_cast<std::uint32_t>(in[at]) << 24) |
         (static_cast<std::uint32_t>(in[at + 1]) << 16) |
         (static_cast<std::uint32_t>(in[at + 2]) << 8) | static_cast<std::uint32_t>(in[at + 3]);
}

// Follows the chunks after the 12-byte file header to the first chunk named `wanted`; returns
// its offset, or nothing when the walk ends first. Chunk bodies are padded to even lengths.
std::optional<std::uint64_t> find_chunk(Input in, const char (&wanted)[5], bool big_endian) {
  std::uint64_t pos = 12;
  while (pos + 8 <= in.size()) {
    if (tag_at(in, pos, wanted)) return pos;
    const std::uint64_t size = big_endian ? be32(in, pos + 4) : le32(in, pos + 4);
    pos += 8 + size + (size & 1);
  }
  return std::nullopt;
}

}  // namespace

std::expected<void, MediaError> prescan_declared_channels(Input in) {
  if (tag_at(in, 0, "RIFF") && tag_at(in, 8, "WAVE")) {
    if (auto at = find_chunk(in, "fmt ", false); at && *at + 12 <= in.size()) {
      const unsigned count = in[*at + 10] | (in[*at + 11] << 8);
      if (count < 1 || count > 32) return std::unexpected(channels_declared(count));
    }
  } else if (tag_at(in, 0, "FORM") && (tag_at(in, 8, "AIFF") || tag_at(in, 8, "AIFC"))) {
    if (auto at = find_chunk(in, "COMM", true); at && *at + 10 <= in.size()) {
      const unsigned count = (in[*at + 8] << 8) | in[*at + 9];
      if (count < 1 || count > 32) return std::unexpected(channels_declared(count));
    }
  }
  return {};
}

namespace detail {

// The 44-byte header of a 16-bit PCM WAV file holding `count` data bytes.
std::array<std::uint8_t, kWavHeaderBytes> wav_header(std::uint32_t count, std::uint32_t sample_rate,
                                                     std::uint16_t channels) {
  const std::uint64_t byte_rate = std::uint64_t{sample_rate} * channels * 2;
  const std::uint32_t block_align = std::uint32_t{channels} * 2;
  std::array<std::uint8_t, kWavHeaderBytes> header{};
  std::size_t at = 0;
  auto tag = [&](const char* t) {
    for (int i = 0; i < 4; ++i) header[at++] = static_cast<std::uint8_t>(t[i]);
  };
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) header[at++] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  auto u16 = [&](std::uint32_t v) {
    header[at++] = static_cast<std::uint8_t>(v);
    header[at++] = static_cast<std::uint8_t>(v >> 8);
  };
  tag("RIFF");
  u32(count + 36);
  tag("WAVE");
  tag("fmt ");
  u32(16);
  u16(1);
  u16(channels);
  u32(sample_rate);
  u32(byte_rate > 0xFFFFFFFFULL ? 0xFFFFFFFFU : static_cast<std::uint32_t>(byte_rate));
  u16(block_align > 0xFFFF ? 4 : block_align);
  u16(16);
  tag("data");
  u32(count);
  return header;
}

}  // namespace detail

std::expected<MediaBytes, MediaError> write_pcm_wav(Input pcm, std::uint32_t sample_rate,
                                                    std::uint16_t channels) {
  if (pcm.size() > 4'294'967'259ULL) return std::unexpected(too_large_for_wav());
  const auto header =
      detail::wav_header(static_cast<std::uint32_t>(pcm.size()), sample_rate, channels);
  MediaBytes wav;
  wav.reserve(detail::kWavHeaderBytes + pcm.size());
  wav.insert(wav.end(), header.begin(), header.end());
  wav.insert(wav.end(), pcm.begin(), pcm.end());
  return wav;
}

}  // namespace vk::media
