// BLAKE2b as RFC 7693 describes it: 12 rounds of the G mixing function over a 16-word state,
// the message schedule SIGMA, and the 128-bit byte counter with the final-block flag.
#include "blake2b.hpp"

#include <bit>
#include <cstring>

#include "vk/memory/secret_buffer.hpp"

namespace vk::crypto::detail {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the word loads below assume little-endian");

constexpr std::array<std::uint64_t, 8> kIv = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};

constexpr std::uint8_t kSigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
};

inline void mix(std::uint64_t* v, int a, int b, int c, int d, std::uint64_t x,
                std::uint64_t y) noexcept {
  v[a] = v[a] + v[b] + x;
  v[d] = std::rotr(v[d] ^ v[a], 32);
  v[c] = v[c] + v[d];
  v[b] = std::rotr(v[b] ^ v[c], 24);
  v[a] = v[a] + v[b] + y;
  v[d] = std::rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = std::rotr(v[b] ^ v[c], 63);
}

}  // namespace

Blake2b::Blake2b(std::size_t digest_length) noexcept : h_(kIv), digest_length_(digest_length) {
  // Parameter block: digest length, no key, fanout 1, depth 1.
  h_[0] ^= 0x01010000ULL ^ static_cast<std::uint64_t>(digest_length);
}

Blake2b::~Blake2b() {
  vk::memory::secure_zero(h_.data(), sizeof h_);
  vk::memory::secure_zero(buffer_.data(), buffer_.size());
}

void Blake2b::compress(const std::uint8_t* block, bool last) noexcept {
  std::uint64_t m[16];
  std::memcpy(m, block, sizeof m);
  std::uint64_t v[16];
  for (int i = 0; i < 8; ++i) {
    v[i] = h_[i];
    v[i + 8] = kIv[i];
  }
  v[12] ^= counter_low_;
  v[13] ^= counter_high_;
  if (last) v[14] = ~v[14];
  for (const auto& s : kSigma) {
    mix(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    mix(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    mix(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    mix(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    mix(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    mix(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    mix(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    mix(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; ++i) h_[i] ^= v[i] ^ v[i + 8];
  vk::memory::secure_zero(m, sizeof m);
  vk::memory::secure_zero(v, sizeof v);
}

void Blake2b::update(std::span<const std::uint8_t> data) noexcept {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  // A full buffer is compressed only once more input arrives: the last block must carry the flag.
  while (n > 0) {
    if (buffered_ == kBlock) {
      counter_low_ += kBlock;
      if (counter_low_ < kBlock) ++counter_high_;
      compress(buffer_.data(), false);
      buffered_ = 0;
    }
    const std::size_t take = std::min(n, kBlock - buffered_);
    std::memcpy(buffer_.data() + buffered_, p, take);
    buffered_ += take;
    p += take;
    n -= take;
  }
}

void Blake2b::update_le32(std::uint32_t value) noexcept {
  const std::uint8_t bytes[4] = {
      static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
      static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  update(bytes);
}

void Blake2b::finalize(std::uint8_t* out) noexcept {
  counter_low_ += buffered_;
  if (counter_low_ < buffered_) ++counter_high_;
  std::memset(buffer_.data() + buffered_, 0, kBlock - buffered_);
  compress(buffer_.data(), true);
  std::memcpy(out, h_.data(), digest_length_);
}

void Blake2b::hash(std::span<std::uint8_t> out, std::span<const std::uint8_t> data) noexcept {
  Blake2b h(out.size());
  h.update(data);
  h.finalize(out.data());
}

}  // namespace vk::crypto::detail
