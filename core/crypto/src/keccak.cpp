#include "vk/crypto/keccak.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "vk/memory/secret_buffer.hpp"

namespace vk::crypto {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the sponge reads and writes its lanes as little-endian bytes");

constexpr std::array<std::uint64_t, 24> kRoundConstants = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808AULL, 0x8000000080008000ULL,
    0x000000000000808BULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008AULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000AULL,
    0x000000008000808BULL, 0x800000000000008BULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800AULL, 0x800000008000000AULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Rotation offset of lane x + 5y (rho step).
constexpr std::array<int, 25> kRho = {0,  1,  62, 28, 27, 36, 44, 6,  55, 20, 3,  10, 43,
                                      25, 39, 41, 45, 15, 21, 8,  18, 2,  61, 56, 14};

// Destination of lane x + 5y in the pi step: (x, y) moves to (y, 2x + 3y).
constexpr std::array<int, 25> kPi = [] {
  std::array<int, 25> pi{};
  for (int x = 0; x < 5; ++x) {
    for (int y = 0; y < 5; ++y) pi[x + 5 * y] = y + 5 * ((2 * x + 3 * y) % 5);
  }
  return pi;
}();

std::uint8_t* lane_bytes(std::array<std::uint64_t, 25>& lanes) {
  return reinterpret_cast<std::uint8_t*>(lanes.data());
}

}  // namespace

void keccak_f1600(std::array<std::uint64_t, 25>& lanes) noexcept {
  std::uint64_t a[25];
  std::uint64_t b[25];
  std::copy(lanes.begin(), lanes.end(), a);
  for (std::uint64_t rc : kRoundConstants) {
    // theta
    std::uint64_t c[5];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
      const std::uint64_t d = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
#pragma GCC unroll 5
      for (int y = 0; y < 25; y += 5) a[x + y] ^= d;
    }
    // rho and pi
#pragma GCC unroll 25
    for (int i = 0; i < 25; ++i) b[kPi[i]] = std::rotl(a[i], kRho[i]);
      // chi
#pragma GCC unroll 5
    for (int y = 0; y < 25; y += 5) {
#pragma GCC unroll 5
      for (int x = 0; x < 5; ++x) a[y + x] = b[y + x] ^ (~b[y + (x + 1) % 5] & b[y + (x + 2) % 5]);
    }
    // iota
    a[0] ^= rc;
  }
  std::copy(a, a + 25, lanes.begin());
  vk::memory::secure_zero(a, sizeof(a));
  vk::memory::secure_zero(b, sizeof(b));
}

KeccakSponge::KeccakSponge(std::size_t rate_bytes, std::uint8_t padding) noexcept
    : rate_(rate_bytes), padding_(padding) {}

KeccakSponge::~KeccakSponge() {
  wipe();
}

void KeccakSponge::wipe() noexcept {
  vk::memory::secure_zero(lanes_.data(), sizeof(lanes_));
  offset_ = 0;
}

void KeccakSponge::absorb(ByteView data) noexcept {
  if (squeezing_) return;
  std::uint8_t* state = lane_bytes(lanes_);
  std::size_t pos = 0;
  // Fill the partial block first.
  if (offset_ != 0) {
    const std::size_t take = std::min(rate_ - offset_, data.size());
    for (std::size_t i = 0; i < take; ++i) state[offset_ + i] ^= data[i];
    offset_ += take;
    pos = take;
    if (offset_ == rate_) {
      keccak_f1600(lanes_);
      offset_ = 0;
    }
  }
  // Whole blocks, a lane at a time.
  while (data.size() - pos >= rate_) {
    for (std::size_t lane = 0; lane < rate_ / 8; ++lane) {
      std::uint64_t word;
      std::memcpy(&word, data.data() + pos + 8 * lane, 8);
      lanes_[lane] ^= word;
    }
    keccak_f1600(lanes_);
    pos += rate_;
  }
  for (; pos < data.size(); ++pos) state[offset_++] ^= data[pos];
}

void KeccakSponge::finish_absorb() noexcept {
  std::uint8_t* state = lane_bytes(lanes_);
  state[offset_] ^= padding_;
  state[rate_ - 1] ^= 0x80;
  keccak_f1600(lanes_);
  offset_ = 0;
  squeezing_ = true;
}

void KeccakSponge::squeeze(std::span<std::uint8_t> out) noexcept {
  if (!squeezing_) finish_absorb();
  const std::uint8_t* state = lane_bytes(lanes_);
  std::size_t pos = 0;
  while (pos < out.size()) {
    if (offset_ == rate_) {
      keccak_f1600(lanes_);
      offset_ = 0;
    }
    const std::size_t take = std::min(rate_ - offset_, out.size() - pos);
    std::memcpy(out.data() + pos, state + offset_, take);
    offset_ += take;
    pos += take;
  }
}

namespace {

template <std::size_t N>
std::array<std::uint8_t, N> one_shot(std::size_t rate, std::uint8_t padding, ByteView data) {
  KeccakSponge sponge(rate, padding);
  sponge.absorb(data);
  std::array<std::uint8_t, N> digest{};
  sponge.squeeze(digest);
  return digest;
}

}  // namespace

std::array<std::uint8_t, 32> sha3_256(ByteView data) noexcept {
  return one_shot<32>(KeccakSponge::kSha3_256Rate, KeccakSponge::kSha3Padding, data);
}

std::array<std::uint8_t, 64> sha3_512(ByteView data) noexcept {
  return one_shot<64>(KeccakSponge::kSha3_512Rate, KeccakSponge::kSha3Padding, data);
}

std::array<std::uint8_t, 32> keccak256(ByteView data) noexcept {
  return one_shot<32>(KeccakSponge::kSha3_256Rate, KeccakSponge::kKeccakPadding, data);
}

void shake128(ByteView data, std::span<std::uint8_t> out) noexcept {
  KeccakSponge sponge = KeccakSponge::shake128();
  sponge.absorb(data);
  sponge.squeeze(out);
}

void shake256(ByteView data, std::span<std::uint8_t> out) noexcept {
  KeccakSponge sponge = KeccakSponge::shake256();
  sponge.absorb(data);
  sponge.squeeze(out);
}

}  // namespace vk::crypto
