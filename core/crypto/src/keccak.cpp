/*
 * Implements the Keccak sponge and the SHA-3, Keccak-256 and SHAKE functions built on it. Input
 * bytes are XORed into the first rate_ bytes of a 200-byte state, keccak_f1600 mixes the whole
 * state after each full block, and output is read back from those same bytes. A sponge absorbs any
 * number of times, is padded once by the first squeeze, and from then on only yields output.
 * offset_ is shared by both phases: the next byte to fill while absorbing, the next byte to hand
 * out while squeezing.
 */
#include "vk/crypto/keccak.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "vk/memory/secret_buffer.hpp"

namespace vk::crypto {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the sponge reads and writes its lanes as little-endian bytes");

// One constant per round, used in this order; the array length is also what sets the round count
// in keccak_f1600.
constexpr std::array<std::uint64_t, 24> kRoundConstants = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808AULL, 0x8000000080008000ULL,
    0x000000000000808BULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008AULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000AULL,
    0x000000008000808BULL, 0x800000000000008BULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800AULL, 0x800000008000000AULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Byte i of this view is byte i % 8 of lane i / 8, so byte 135 is the top byte of lane 16. The
// permutation works in place, so the pointer stays valid across calls to it.
std::uint8_t* lane_bytes(std::array<std::uint64_t, 25>& lanes) {
  return reinterpret_cast<std::uint8_t*>(lanes.data());
}

}  // namespace

// Written out lane by lane (theta, rho and pi folded into one step, then chi and iota) so that the
// 25 lanes stay in registers; a loop over lane indexes runs about three times slower.
void keccak_f1600(std::array<std::uint64_t, 25>& lanes) noexcept {
  std::uint64_t a0 = lanes[0], a1 = lanes[1], a2 = lanes[2], a3 = lanes[3], a4 = lanes[4],
                a5 = lanes[5], a6 = lanes[6], a7 = lanes[7], a8 = lanes[8], a9 = lanes[9],
                a10 = lanes[10], a11 = lanes[11], a12 = lanes[12], a13 = lanes[13], a14 = lanes[14],
                a15 = lanes[15], a16 = lanes[16], a17 = lanes[17], a18 = lanes[18], a19 = lanes[19],
                a20 = lanes[20], a21 = lanes[21], a22 = lanes[22], a23 = lanes[23], a24 = lanes[24];
  for (std::uint64_t rc : kRoundConstants) {
    // Lane x + 5y holds column x, row y; c0 to c4 are the parities of the five columns, and each d
    // below combines the two neighbouring columns.
    const std::uint64_t c0 = a0 ^ a5 ^ a10 ^ a15 ^ a20;
    const std::uint64_t c1 = a1 ^ a6 ^ a11 ^ a16 ^ a21;
    const std::uint64_t c2 = a2 ^ a7 ^ a12 ^ a17 ^ a22;
    const std::uint64_t c3 = a3 ^ a8 ^ a13 ^ a18 ^ a23;
    const std::uint64_t c4 = a4 ^ a9 ^ a14 ^ a19 ^ a24;
    const std::uint64_t d0 = c4 ^ std::rotl(c1, 1);
    const std::uint64_t d1 = c0 ^ std::rotl(c2, 1);
    const std::uint64_t d2 = c1 ^ std::rotl(c3, 1);
    const std::uint64_t d3 = c2 ^ std::rotl(c4, 1);
    const std::uint64_t d4 = c3 ^ std::rotl(c0, 1);
    // Each lane takes its column's d, is rotated, and moves from (x, y) to (y, 2x + 3y mod 5). For
    // example a10 is (0, 2) and lands on (2, 1), which is b7.
    const std::uint64_t b0 = (a0 ^ d0);
    const std::uint64_t b1 = std::rotl(a6 ^ d1, 44);
    const std::uint64_t b2 = std::rotl(a12 ^ d2, 43);
    const std::uint64_t b3 = std::rotl(a18 ^ d3, 21);
    const std::uint64_t b4 = std::rotl(a24 ^ d4, 14);
    const std::uint64_t b5 = std::rotl(a3 ^ d3, 28);
    const std::uint64_t b6 = std::rotl(a9 ^ d4, 20);
    const std::uint64_t b7 = std::rotl(a10 ^ d0, 3);
    const std::uint64_t b8 = std::rotl(a16 ^ d1, 45);
    const std::uint64_t b9 = std::rotl(a22 ^ d2, 61);
    const std::uint64_t b10 = std::rotl(a1 ^ d1, 1);
    const std::uint64_t b11 = std::rotl(a7 ^ d2, 6);
    const std::uint64_t b12 = std::rotl(a13 ^ d3, 25);
    const std::uint64_t b13 = std::rotl(a19 ^ d4, 8);
    const std::uint64_t b14 = std::rotl(a20 ^ d0, 18);
    const std::uint64_t b15 = std::rotl(a4 ^ d4, 27);
    const std::uint64_t b16 = std::rotl(a5 ^ d0, 36);
    const std::uint64_t b17 = std::rotl(a11 ^ d1, 10);
    const std::uint64_t b18 = std::rotl(a17 ^ d2, 15);
    const std::uint64_t b19 = std::rotl(a23 ^ d3, 56);
    const std::uint64_t b20 = std::rotl(a2 ^ d2, 62);
    const std::uint64_t b21 = std::rotl(a8 ^ d3, 55);
    const std::uint64_t b22 = std::rotl(a14 ^ d4, 39);
    const std::uint64_t b23 = std::rotl(a15 ^ d0, 41);
    const std::uint64_t b24 = std::rotl(a21 ^ d1, 2);
    // Chi mixes within a row of five and wraps at its end, as in a3 and a4. It reads only the b
    // values, so overwriting the a values in sequence is harmless.
    a0 = b0 ^ (~b1 & b2);
    a1 = b1 ^ (~b2 & b3);
    a2 = b2 ^ (~b3 & b4);
    a3 = b3 ^ (~b4 & b0);
    a4 = b4 ^ (~b0 & b1);
    a5 = b5 ^ (~b6 & b7);
    a6 = b6 ^ (~b7 & b8);
    a7 = b7 ^ (~b8 & b9);
    a8 = b8 ^ (~b9 & b5);
    a9 = b9 ^ (~b5 & b6);
    a10 = b10 ^ (~b11 & b12);
    a11 = b11 ^ (~b12 & b13);
    a12 = b12 ^ (~b13 & b14);
    a13 = b13 ^ (~b14 & b10);
    a14 = b14 ^ (~b10 & b11);
    a15 = b15 ^ (~b16 & b17);
    a16 = b16 ^ (~b17 & b18);
    a17 = b17 ^ (~b18 & b19);
    a18 = b18 ^ (~b19 & b15);
    a19 = b19 ^ (~b15 & b16);
    a20 = b20 ^ (~b21 & b22);
    a21 = b21 ^ (~b22 & b23);
    a22 = b22 ^ (~b23 & b24);
    a23 = b23 ^ (~b24 & b20);
    a24 = b24 ^ (~b20 & b21);
    a0 ^= rc;
  }
  lanes[0] = a0;
  lanes[1] = a1;
  lanes[2] = a2;
  lanes[3] = a3;
  lanes[4] = a4;
  lanes[5] = a5;
  lanes[6] = a6;
  lanes[7] = a7;
  lanes[8] = a8;
  lanes[9] = a9;
  lanes[10] = a10;
  lanes[11] = a11;
  lanes[12] = a12;
  lanes[13] = a13;
  lanes[14] = a14;
  lanes[15] = a15;
  lanes[16] = a16;
  lanes[17] = a17;
  lanes[18] = a18;
  lanes[19] = a19;
  lanes[20] = a20;
  lanes[21] = a21;
  lanes[22] = a22;
  lanes[23] = a23;
  lanes[24] = a24;
}

KeccakSponge::KeccakSponge(std::size_t rate_bytes, std::uint8_t padding) noexcept
    : rate_(rate_bytes), padding_(padding) {}

KeccakSponge::~KeccakSponge() {
  wipe();
}

void KeccakSponge::wipe() noexcept {
  // A plain memset right before the object dies could be removed by the optimiser as a dead store.
  vk::memory::secure_zero(lanes_.data(), sizeof(lanes_));
  offset_ = 0;
}

// Input may arrive in pieces of any size with the same result as one call. With rate 136 and
// offset_ 100, 200 bytes split into 36 to complete the block, one whole block of 136, and 28 left
// waiting. Once squeezing has begun, further input is ignored without an error.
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
      // memcpy because the input has no alignment guarantee.
      std::memcpy(&word, data.data() + pos + 8 * lane, 8);
      lanes_[lane] ^= word;
    }
    keccak_f1600(lanes_);
    pos += rate_;
  }
  // Fewer than rate_ bytes remain, so offset_ stays below rate_, which finish_absorb relies on.
  for (; pos < data.size(); ++pos) state[offset_++] ^= data[pos];
}

void KeccakSponge::finish_absorb() noexcept {
  std::uint8_t* state = lane_bytes(lanes_);
  // There is always room for the padding byte, since absorb permutes a full block at once. If only
  // the last byte is free, both XORs hit it: 0x06 and 0x80 give 0x86.
  state[offset_] ^= padding_;
  state[rate_ - 1] ^= 0x80;
  keccak_f1600(lanes_);
  offset_ = 0;
  squeezing_ = true;
}

// Successive calls continue one output stream, which the rejection samplers use to draw block
// after block. Even an empty span ends the absorbing phase.
void KeccakSponge::squeeze(std::span<std::uint8_t> out) noexcept {
  if (!squeezing_) finish_absorb();
  const std::uint8_t* state = lane_bytes(lanes_);
  std::size_t pos = 0;
  while (pos < out.size()) {
    // The next permutation waits until more output is wanted, so a request ending exactly on a
    // block boundary costs no extra one.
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

// N sets only the digest length; the caller must pass the rate that matches it.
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

// Differs from sha3_256 only in the padding byte, which is enough to give unrelated digests.
std::array<std::uint8_t, 32> keccak256(ByteView data) noexcept {
  return one_shot<32>(KeccakSponge::kSha3_256Rate, KeccakSponge::kKeccakPadding, data);
}

// The output length does not enter the hash, so a shorter output is a prefix of a longer one for
// the same data.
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
