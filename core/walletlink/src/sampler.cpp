#include "vk/walletlink/sampler.hpp"

#include <algorithm>
#include <cmath>

#include "vk/crypto/crypto.hpp"

namespace vk::walletlink {

namespace {
std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
}  // namespace

Xoshiro256 Xoshiro256::from_seed(ByteView seed) {
  const auto digest = vk::crypto::sha256(seed);
  Xoshiro256 r;
  for (std::size_t i = 0; i < 4; ++i) {
    std::uint64_t w = 0;
    for (std::size_t j = 0; j < 8; ++j) w = (w << 8) | digest[8 * i + j];
    r.s_[i] = w;
  }
  return r;
}

std::uint64_t Xoshiro256::next() {
  const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
  const std::uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

double Xoshiro256::next_double() {
  // 2^64 as a double; the output converts to the nearest double first, as the published code does.
  return static_cast<double>(next()) / 18446744073709551616.0;
}

WeightedSampler::WeightedSampler(const std::vector<double>& weights) {
  const std::size_t n = weights.size();
  double sum = 0;
  for (double w : weights) sum += w;
  std::vector<double> p(n);
  for (std::size_t k = 0; k < n; ++k) p[k] = weights[k] * static_cast<double>(n) / sum;

  std::vector<std::size_t> small;
  std::vector<std::size_t> large;
  for (std::size_t k = n; k-- > 0;) {
    (p[k] < 1.0 ? small : large).push_back(k);
  }
  probs_.assign(n, 0.0);
  aliases_.assign(n, 0);
  while (!small.empty() && !large.empty()) {
    const std::size_t a = small.back();
    small.pop_back();
    const std::size_t g = large.back();
    large.pop_back();
    probs_[a] = p[a];
    aliases_[a] = g;
    p[g] = p[g] + (p[a] - 1.0);
    (p[g] < 1.0 ? small : large).push_back(g);
  }
  for (std::size_t k : large) probs_[k] = 1.0;
  for (std::size_t k : small) probs_[k] = 1.0;
}

WeightedSampler WeightedSampler::for_degrees(std::uint64_t n) {
  std::vector<double> w(static_cast<std::size_t>(n));
  for (std::size_t k = 0; k < w.size(); ++k) w[k] = 1.0 / static_cast<double>(k + 1);
  return WeightedSampler(w);
}

std::size_t WeightedSampler::next(Xoshiro256& rng) const {
  const std::size_t n = probs_.size();
  const double r1 = rng.next_double();
  const double scaled = static_cast<double>(n) * r1;
  std::size_t i = scaled >= static_cast<double>(n) ? n - 1 : static_cast<std::size_t>(scaled);
  i = std::min(i, n - 1);
  const double r2 = rng.next_double();
  return r2 < probs_[i] ? i : aliases_[i];
}

}  // namespace vk::walletlink
