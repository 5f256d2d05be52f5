#include "vk/stego/wav.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "vk/base/unique_fd.hpp"
#include "vk/stego/stego.hpp"

namespace vk::stego {
namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatExtensible = 0xfffe;
// The PCM sub-format GUID of WAVE_FORMAT_EXTENSIBLE: 00000001-0000-0010-8000-00aa00389b71.
constexpr std::uint8_t kPcmSubFormat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                            0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};

std::uint16_t le16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
std::uint32_t le32(const std::uint8_t* p) noexcept {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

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
  std::size_t pos = 12;
  while (pos + 8 <= file.size()) {
    const std::uint8_t* head = file.data() + pos;
    const std::uint64_t size = le32(head + 4);
    const std::size_t body = pos + 8;
    const std::uint64_t left = file.size() - body;
    if (std::memcmp(head, "fmt ", 4) == 0) {
      if (size < 16 || size > left)
        return std::unexpected(StegoError::audio("truncated fmt chunk"));
      const std::uint8_t* f = file.data() + body;
      std::uint16_t tag = le16(f);
      out.channels = le16(f + 2);
      out.sample_rate = le32(f + 4);
      const std::uint16_t block_align = le16(f + 12);
      out.bits_per_sample = le16(f + 14);
      if (tag == kFormatExtensible) {
        if (size < 40) return std::unexpected(StegoError::audio("truncated fmt chunk"));
        const std::uint16_t valid_bits = le16(f + 18);
        if (std::memcmp(f + 24, kPcmSubFormat, 16) != 0) {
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
    } else if (std::memcmp(head, "data", 4) == 0) {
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
      const std::uint8_t* s = file.data() + body;
      for (std::uint64_t i = 0; i < count; ++i, s += width) {
        std::int32_t v;
        switch (width) {
          case 1:
            v = static_cast<std::int32_t>(s[0]) - 128;
            break;
          case 2:
            v = static_cast<std::int16_t>(le16(s));
            break;
          case 3: {
            std::uint32_t u =
                std::uint32_t{s[0]} | std::uint32_t{s[1]} << 8 | std::uint32_t{s[2]} << 16;
            if (u & 0x800000u) u |= 0xff000000u;
            v = static_cast<std::int32_t>(u);
            break;
          }
          default:
            v = static_cast<std::int32_t>(le32(s));
            break;
        }
        out.samples[i] = v;
      }
      return out;
    }
    if (size > left) break;
    pos = body + size + (size & 1);  // chunks are padded to an even length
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
  if (std::memcmp(head.data(), "KVLT", 4) != 0) return std::unexpected(StegoError::invalid_magic());
  const std::uint64_t n = le32(head.data() + 4);
  if (samples.size() < 8 * n + 96) return std::unexpected(StegoError::extraction_failed());
  Bytes data = extract_wav_lsb_bytes(samples, 64, n);
  const Bytes stored = extract_wav_lsb_bytes(samples, 64 + 8 * n, 4);
  const bool ok = fnv1a32(data) == le32(stored.data());
  auto result = vk::memory::copy_secret_from_slice(data);
  vk::memory::secure_zero(data.data(), data.size());
  if (!ok) return std::unexpected(StegoError::checksum_mismatch());
  return result;
}

}  // namespace vk::stego
