#include "vk/stego/wav.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <span>

#include "vk/base/byte_order.hpp"
#include "vk/base/unique_fd.hpp"
#include "vk/stego/stego.hpp"

namespace vk::stego {
namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatExtensible = 0xfffe;
// The PCM sub-format GUID of WAVE_FORMAT_EXTENSIBLE: 00000001-0000-0010-8000-00aa00389b71.
constexpr std::uint8_t kPcmSubFormat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                            0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};

StegoError unsupported(const std::string& what) {
  return StegoError::audio("unsupported WAV format: " + what);
}

}  // namespace

std::expected<WavSamples, StegoError> read_wav_samples(ByteView file) {
  if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0 ||
      std::memcmp(file.data() + 8, "WAVE", 4) != 0) {
    return std::unexpected(StegoError::audio("not a RIFF/WAVE file"));
  }
  WavSamples out;
  bool have_fmt = false;
  vk::base::ByteReader chunks(file);
  (void)chunks.skip(12);
  std::uint32_t stored_size = 0;
  std::optional<std::span<const std::uint8_t>> id;
  while ((id = chunks.read_bytes(4)) && chunks.read_le32(stored_size)) {
    const std::uint64_t size = stored_size;
    const std::size_t body = chunks.offset();
    const std::uint64_t left = chunks.remaining();
    if (std::memcmp(id->data(), "fmt ", 4) == 0) {
      if (size > left) return std::unexpected(StegoError::audio("truncated fmt chunk"));
      vk::base::ByteReader fmt(file.subspan(body, static_cast<std::size_t>(size)));
      std::uint16_t tag = 0;
      std::uint16_t block_align = 0;
      if (!fmt.read_le16(tag) || !fmt.read_le16(out.channels) || !fmt.read_le32(out.sample_rate) ||
          !fmt.skip(4) || !fmt.read_le16(block_align) || !fmt.read_le16(out.bits_per_sample)) {
        return std::unexpected(StegoError::audio("truncated fmt chunk"));
      }
      if (tag == kFormatExtensible) {
        std::uint16_t valid_bits = 0;
        std::optional<std::span<const std::uint8_t>> sub_format;
        if (!fmt.skip(2) || !fmt.read_le16(valid_bits) || !fmt.skip(4) ||
            !(sub_format = fmt.read_bytes(16))) {
          return std::unexpected(StegoError::audio("truncated fmt chunk"));
        }
        if (std::memcmp(sub_format->data(), kPcmSubFormat, 16) != 0) {
          return std::unexpected(unsupported("sub-format is not integer PCM"));
        }
        if (valid_bits != out.bits_per_sample) {
          return std::unexpected(unsupported("valid bits differ from the container size"));
        }
        tag = kFormatPcm;
      }
      if (tag != kFormatPcm) {
        return std::unexpected(unsupported("format tag " + std::to_string(tag)));
      }
      const std::uint16_t bits = out.bits_per_sample;
      if (bits != 8 && bits != 16 && bits != 24 && bits != 32) {
        return std::unexpected(unsupported(std::to_string(bits) + " bits per sample"));
      }
      if (out.channels == 0 || block_align != out.channels * (bits / 8)) {
        return std::unexpected(unsupported("inconsistent channel layout"));
      }
      have_fmt = true;
    } else if (std::memcmp(id->data(), "data", 4) == 0) {
      if (!have_fmt) return std::unexpected(StegoError::audio("data chunk before fmt chunk"));
      // A data chunk that claims more than the file holds is read as far as it goes, the way
      // streams cut short by a recorder usually are.
      const std::uint64_t length = std::min(size, left);
      const std::size_t width = out.bits_per_sample / 8;
      const std::uint64_t count = length / width;
      if (count * sizeof(std::int32_t) > kWavSampleMemoryLimit) {
        return std::unexpected(StegoError::audio("WAV file too large"));
      }
      try {
        out.samples.resize(count);
      } catch (const std::bad_alloc&) {
        return std::unexpected(StegoError::memory("out of memory reading samples"));
      }
      // Every read below lies within the `count * width` bytes counted out of the chunk.
      vk::base::ByteReader data(file.subspan(body, static_cast<std::size_t>(count * width)));
      for (std::uint64_t i = 0; i < count; ++i) {
        std::int32_t v = 0;
        switch (width) {
          case 1: {
            std::uint8_t u = 0;
            (void)data.read_u8(u);
            v = static_cast<std::int32_t>(u) - 128;
            break;
          }
          case 2: {
            std::uint16_t u = 0;
            (void)data.read_le16(u);
            v = static_cast<std::int16_t>(u);
            break;
          }
          case 3: {
            std::uint16_t low = 0;
            std::uint8_t high = 0;
            (void)(data.read_le16(low) && data.read_u8(high));
            std::uint32_t u = std::uint32_t{low} | std::uint32_t{high} << 16;
            if (u & 0x800000u) u |= 0xff000000u;
            v = static_cast<std::int32_t>(u);
            break;
          }
          default: {
            std::uint32_t u = 0;
            (void)data.read_le32(u);
            v = static_cast<std::int32_t>(u);
            break;
          }
        }
        out.samples[i] = v;
      }
      return out;
    }
    if (size > left) break;
    if (!chunks.skip(size + (size & 1))) break;  // chunks are padded to an even length
  }
  if (!have_fmt) return std::unexpected(StegoError::audio("missing fmt chunk"));
  return std::unexpected(StegoError::audio("missing data chunk"));
}

std::expected<WavSamples, StegoError> read_wav_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(StegoError::io(std::strerror(errno)));
  const vk::base::UniqueFd closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(StegoError::io(std::strerror(errno)));
  if (static_cast<std::uint64_t>(st.st_size) > 2 * kWavSampleMemoryLimit) {
    return std::unexpected(StegoError::audio("WAV file too large"));
  }
  Bytes bytes;
  try {
    bytes.resize(static_cast<std::size_t>(st.st_size));
  } catch (const std::bad_alloc&) {
    return std::unexpected(StegoError::memory("out of memory reading the file"));
  }
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t r = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(StegoError::io(std::strerror(errno)));
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  bytes.resize(got);
  return read_wav_samples(bytes);
}

Bytes extract_wav_lsb_bytes(const std::vector<std::int32_t>& samples, std::uint64_t first_sample,
                            std::uint64_t byte_count) {
  Bytes out(byte_count, 0);
  for (std::uint64_t k = 0; k < byte_count; ++k) {
    for (unsigned b = 0; b < 8; ++b) {
      const std::uint64_t s = first_sample + 8 * k + b;
      if (s < first_sample || s >= samples.size()) continue;
      const auto bit = static_cast<std::uint32_t>(samples[s]) & 1u;
      out[k] = static_cast<std::uint8_t>(out[k] | bit << (7 - b));
    }
  }
  return out;
}

std::expected<vk::memory::SecretBuffer, StegoError> extract_wav_payload(
    const std::vector<std::int32_t>& samples) {
  if (samples.size() < 64) return std::unexpected(StegoError::invalid_magic());
  const Bytes head = extract_wav_lsb_bytes(samples, 0, 8);
  vk::base::ByteReader frame(head);
  const auto magic = frame.read_bytes(4);
  std::uint32_t length = 0;
  if (!magic || std::memcmp(magic->data(), "KVLT", 4) != 0 || !frame.read_le32(length)) {
    return std::unexpected(StegoError::invalid_magic());
  }
  const std::uint64_t n = length;
  if (samples.size() < 8 * n + 96) return std::unexpected(StegoError::extraction_failed());
  Bytes data = extract_wav_lsb_bytes(samples, 64, n);
  const Bytes stored = extract_wav_lsb_bytes(samples, 64 + 8 * n, 4);
  std::uint32_t sum = 0;
  const bool ok = vk::base::ByteReader(stored).read_le32(sum) && fnv1a32(data) == sum;
  auto result = vk::memory::copy_secret_from_slice(data);
  vk::memory::secure_zero(data.data(), data.size());
  if (!ok) return std::unexpected(StegoError::checksum_mismatch());
  return result;
}

}  // namespace vk::stego
