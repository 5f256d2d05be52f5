// Block memory layout and the per-segment fill shared by the Argon2id compression variants.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vk::crypto::argon2::detail {

inline constexpr std::size_t kBlockWords = 128;  // 1024-byte blocks of 64-bit words
inline constexpr std::uint32_t kSlices = 4;
inline constexpr std::uint64_t kArgon2idType = 2;

struct alignas(64) Block {
  std::uint64_t v[kBlockWords];
};

// Per-thread work area, kept inside the derivation's mapping so it is wiped with the blocks.
struct Scratch {
  Block work;
  Block address_input;
  Block address_mid;
  Block address;
  Block zero;
};

struct Instance {
  Block* memory;
  std::uint32_t lanes;
  std::uint32_t lane_length;     // blocks per lane
  std::uint32_t segment_length;  // lane_length / 4
  std::uint32_t passes;
};

struct Position {
  std::uint32_t pass;
  std::uint32_t lane;
  std::uint32_t slice;
};

using SegmentFill = void (*)(const Instance&, Position, Scratch&);

void fill_segment_portable(const Instance& instance, Position position, Scratch& scratch);
void fill_segment_sse2(const Instance& instance, Position position, Scratch& scratch);
void fill_segment_avx2(const Instance& instance, Position position, Scratch& scratch);
void fill_segment_avx512(const Instance& instance, Position position, Scratch& scratch);

}  // namespace vk::crypto::argon2::detail
