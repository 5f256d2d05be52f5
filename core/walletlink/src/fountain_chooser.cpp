#include "vk/walletlink/fountain/chooser.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace vk::walletlink {

FragmentChooser::FragmentChooser(std::uint64_t seq_len, std::uint32_t checksum)
    : seq_len_(seq_len), checksum_(checksum), sampler_(WeightedSampler::for_degrees(seq_len)) {}

FragmentIndexes FragmentChooser::choose_fragments(std::uint32_t seq_num) const {
  if (seq_num <= seq_len_) return {static_cast<std::uint64_t>(seq_num) - 1};

  std::array<std::uint8_t, 8> seed{};
  for (int i = 0; i < 4; ++i) {
    seed[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(seq_num >> (24 - 8 * i));
    seed[static_cast<std::size_t>(4 + i)] = static_cast<std::uint8_t>(checksum_ >> (24 - 8 * i));
  }
  auto rng = Xoshiro256::from_seed(seed);
  const std::size_t degree = sampler_.next(rng) + 1;

  // The published choice shuffles every index and keeps the first `degree`; drawing only as
  // many as kept gives the same set with fewer steps.
  std::vector<std::uint64_t> remaining(static_cast<std::size_t>(seq_len_));
  for (std::size_t i = 0; i < remaining.size(); ++i) remaining[i] = i;
  FragmentIndexes chosen;
  for (std::size_t d = 0; d < degree; ++d) {
    const double r = rng.next_double();
    const double scaled = static_cast<double>(remaining.size()) * r;
    std::size_t k = scaled >= static_cast<double>(remaining.size())
                        ? remaining.size() - 1
                        : static_cast<std::size_t>(scaled);
    k = std::min(k, remaining.size() - 1);
    chosen.insert(remaining[k]);
    remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(k));
  }
  return chosen;
}

}  // namespace vk::walletlink
