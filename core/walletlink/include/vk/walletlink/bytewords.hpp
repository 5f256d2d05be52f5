// Minimal bytewords (each byte as the first and last letter of its word) with the CRC-32
// checksum that every UR body carries.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "vk/walletlink/cbor_item.hpp"

namespace vk::walletlink {

// The 256 words in their published, alphabetically sorted order: byte v is word v.
extern const std::array<std::string_view, 256> kBytewords;

// CRC-32 as zlib computes it (reflected IEEE polynomial, all-ones start and final XOR).
[[nodiscard]] std::uint32_t crc32(ByteView data);

// Letters to payload: the last four decoded bytes must be the big-endian CRC-32 of the others.
[[nodiscard]] Result<Bytes> decode_minimal_bytewords(std::string_view letters);

// Payload to letters, checksum appended (the encoders of tests and fixtures use it).
[[nodiscard]] std::string encode_minimal_bytewords(ByteView payload);

}  // namespace vk::walletlink
