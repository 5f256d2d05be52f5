// The pseudo-random pieces of the fountain code: Xoshiro256** seeded from SHA-256 and the
// alias-method sampler that draws a part's degree.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "vk/walletlink/cbor_item.hpp"

namespace vk::walletlink {

class Xoshiro256 {
 public:
  // State words are the SHA-256 digest of `seed` read as four big-endian 64-bit words.
  static Xoshiro256 from_seed(ByteView seed);

  std::uint64_t next();
  // next() as a double in [0, 1): the output times 2^-64.
  double next_double();

 private:
  std::array<std::uint64_t, 4> s_{};
};

// Draws index k with probability weights[k] / sum(weights).
class WeightedSampler {
 public:
  explicit WeightedSampler(const std::vector<double>& weights);
  // Weights 1/1, 1/2, ... 1/n: the degree distribution of the fountain code.
  static WeightedSampler for_degrees(std::uint64_t n);

  std::size_t next(Xoshiro256& rng) const;

  const std::vector<double>& probs() const { return probs_; }
  const std::vector<std::size_t>& aliases() const { return aliases_; }

 private:
  std::vector<double> probs_;
  std::vector<std::size_t> aliases_;
};

}  // namespace vk::walletlink
