// One scanned UR text, and the fountain part that a multi-part text carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vk/walletlink/cbor_item.hpp"

namespace vk::walletlink {

struct UrSeq {
  std::uint32_t seq_num = 0;
  std::uint64_t seq_len = 0;
};

struct ParsedUrPart {
  std::string ur_type;
  std::optional<UrSeq> seq;  // absent for a single-part text
  Bytes payload;             // checksum removed
};

// Reads 'ur:<type>/<message>' or 'ur:<type>/<seqNum>-<seqLen>/<fragment>', ASCII case folded.
[[nodiscard]] Result<ParsedUrPart> parse_ur_text(std::string_view text);

struct FountainPart {
  std::uint32_t seq_num = 0;
  std::uint64_t seq_len = 0;
  std::uint64_t message_len = 0;
  std::uint32_t checksum = 0;
  Bytes data;
};

inline constexpr std::uint64_t kMaxSeqLen = 65535;
inline constexpr std::uint64_t kMaxMessageLen = 16777216;

[[nodiscard]] Result<FountainPart> parse_fountain_part(ByteView payload);

// The CBOR array [seqNum, seqLen, messageLen, checksum, data] of a part (test encoders).
[[nodiscard]] Bytes encode_fountain_part(const FountainPart& part);

}  // namespace vk::walletlink
