// Which fragments a fountain part carries: part n <= seqLen is fragment n-1 alone; a later part
// mixes a pseudo-random set, seeded by its number and the message checksum.
#pragma once

#include <cstdint>
#include <set>

#include "vk/walletlink/sampler.hpp"

namespace vk::walletlink {

using FragmentIndexes = std::set<std::uint64_t>;

class FragmentChooser {
 public:
  FragmentChooser(std::uint64_t seq_len, std::uint32_t checksum);

  [[nodiscard]] FragmentIndexes choose_fragments(std::uint32_t seq_num) const;

 private:
  std::uint64_t seq_len_;
  std::uint32_t checksum_;
  WeightedSampler sampler_;
};

}  // namespace vk::walletlink
