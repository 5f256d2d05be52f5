// Reading a Default frame from the least significant bits of WAV samples.
//
// The reader is deliberately small: RIFF/WAVE with integer PCM of 8, 16, 24 or 32 bits (plain or
// WAVE_FORMAT_EXTENSIBLE), samples delivered unshifted as signed 32-bit values so that bit 0 of
// every sample survives (8-bit samples are unsigned in the file and become value - 128).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include "vk/memory/secret_buffer.hpp"
#include "vk/stego/error.hpp"
#include "vk/stego/picture.hpp"

namespace vk::stego {

struct WavSamples {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
  std::vector<std::int32_t> samples;  // all channels interleaved, in file order
};

// Samples beyond this many bytes of decoded storage are refused before allocation.
inline constexpr std::uint64_t kWavSampleMemoryLimit = 512ull * 1024 * 1024;

// Failures are StegoError Audio (format, structure) or Io (file access).
[[nodiscard]] std::expected<WavSamples, StegoError> read_wav_samples(ByteView file);
[[nodiscard]] std::expected<WavSamples, StegoError> read_wav_file(
    const std::filesystem::path& path);

// byte_count bytes from bit 0 of samples first, first+1, ... (MSB first); bits past the last
// sample are 0. Never fails.
[[nodiscard]] Bytes extract_wav_lsb_bytes(const std::vector<std::int32_t>& samples,
                                          std::uint64_t first_sample, std::uint64_t byte_count);

// The Default frame carried one bit per sample: InvalidMagic when fewer than 64 samples or no
// "KVLT"; ExtractionFailed when the samples end before the frame does; ChecksumMismatch.
[[nodiscard]] std::expected<vk::memory::SecretBuffer, StegoError> extract_wav_payload(
    const std::vector<std::int32_t>& samples);

}  // namespace vk::stego
