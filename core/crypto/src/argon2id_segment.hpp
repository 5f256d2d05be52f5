// The segment walk of Argon2id, written once and compiled into each compression variant's own
// source (each with its own instruction set), hence the internal linkage: no variant may end up
// calling another's copy. Include only from argon2id_fill_*.cpp.
#pragma once

#include "argon2id_fill.hpp"

namespace vk::crypto::argon2::detail {
namespace {

// Mix::compress(prev, ref, next, work, accumulate): next = G(prev, ref), or next ^= G(prev, ref)
// when accumulate is set (every pass after the first, version 0x13).
template <class Mix>
void next_address_block(Scratch& s) {
  ++s.address_input.v[6];
  Mix::compress(s.zero, s.address_input, s.address_mid, s.work, false);
  Mix::compress(s.zero, s.address_mid, s.address, s.work, false);
}

template <class Mix>
void fill_segment_with(const Instance& in, Position pos, Scratch& s) {
  const std::uint32_t seg = in.segment_length;
  const std::uint32_t lane_length = in.lane_length;
  // The first half of the first pass picks its reference blocks from a counter, the rest from
  // the data itself.
  const bool independent = pos.pass == 0 && pos.slice < 2;
  const std::uint32_t first =
      (pos.pass == 0 && pos.slice == 0) ? 2 : 0;  // blocks 0 and 1 come from H0

  if (independent) {
    for (auto& w : s.zero.v) w = 0;
    for (auto& w : s.address_input.v) w = 0;
    s.address_input.v[0] = pos.pass;
    s.address_input.v[1] = pos.lane;
    s.address_input.v[2] = pos.slice;
    s.address_input.v[3] = static_cast<std::uint64_t>(lane_length) * in.lanes;
    s.address_input.v[4] = in.passes;
    s.address_input.v[5] = kArgon2idType;
    next_address_block<Mix>(s);
  }

  Block* const lane = in.memory + static_cast<std::size_t>(pos.lane) * lane_length;
  // Later passes may reach the whole lane but the segment being filled; the window starts just
  // after it.
  const std::uint32_t window_start = pos.pass == 0 ? 0 : ((pos.slice + 1) % kSlices) * seg;

  // The reference block of the segment's block `index`, from its 64-bit pseudo-random value.
  const auto reference = [&](std::uint32_t index, std::uint64_t pseudo_random) -> const Block& {
    const std::uint32_t column = pos.slice * seg + index;
    const auto j1 = static_cast<std::uint32_t>(pseudo_random);
    const auto j2 = static_cast<std::uint32_t>(pseudo_random >> 32);
    const std::uint32_t ref_lane = (pos.pass == 0 && pos.slice == 0) ? pos.lane : j2 % in.lanes;
    const bool same_lane = ref_lane == pos.lane;
    // Size of the reference window: the finished segments (of this lane, plus the blocks of this
    // segment made so far), never the block just made; other lanes lose their newest block while
    // this segment is at its start, since they may still be writing its successor.
    std::uint32_t area;
    if (pos.pass == 0) {
      area = same_lane ? column - 1 : pos.slice * seg - (index == 0 ? 1 : 0);
    } else {
      area = same_lane ? lane_length - seg + index - 1 : lane_length - seg - (index == 0 ? 1 : 0);
    }
    // Map J1 onto the window, biased towards recent blocks.
    const std::uint64_t x = (static_cast<std::uint64_t>(j1) * j1) >> 32;
    const std::uint64_t y = (static_cast<std::uint64_t>(area) * x) >> 32;
    const auto relative = static_cast<std::uint32_t>(area - 1 - y);
    // window_start and relative are both below lane_length: one subtraction wraps the sum
    // (a division here would sit on the path from one block to the next).
    std::uint64_t ref_column = static_cast<std::uint64_t>(window_start) + relative;
    if (ref_column >= lane_length) ref_column -= lane_length;
    return in.memory[static_cast<std::size_t>(ref_lane) * lane_length + ref_column];
  };
  // A reference block is a random read from main memory: ask for all of its cache lines at once
  // rather than as the compression reaches each row.
  const auto prefetch = [](const Block& block) {
    for (std::size_t line = 0; line < kBlockWords; line += 8) __builtin_prefetch(&block.v[line]);
  };

  for (std::uint32_t index = first; index < seg; ++index) {
    if (independent && index % kBlockWords == 0 && index != 0) next_address_block<Mix>(s);
    const std::uint32_t column = pos.slice * seg + index;
    const Block& prev = lane[column == 0 ? lane_length - 1 : column - 1];
    const std::uint64_t pseudo_random = independent ? s.address.v[index % kBlockWords] : prev.v[0];
    const Block& ref = reference(index, pseudo_random);
    prefetch(ref);
    // Counter-driven references are known ahead: the next block's is asked for now too, so its
    // wait overlaps this block's compression (within the address block at hand).
    if (independent && index + 1 < seg && (index + 1) % kBlockWords != 0)
      prefetch(reference(index + 1, s.address.v[(index + 1) % kBlockWords]));
    Mix::compress(prev, ref, lane[column], s.work, pos.pass != 0);
  }
}

}  // namespace
}  // namespace vk::crypto::argon2::detail
