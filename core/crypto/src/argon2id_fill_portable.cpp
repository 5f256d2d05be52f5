// Argon2id block compression in plain C++: the reference for the vector variants and the
// fallback for any processor.
#include <bit>

#include "argon2id_segment.hpp"

namespace vk::crypto::argon2::detail {
namespace {

// a + b + 2 * lo32(a) * lo32(b): BLAKE2b's addition with Argon2's multiplication.
inline std::uint64_t bla(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t product = (a & 0xFFFFFFFFu) * (b & 0xFFFFFFFFu);
  return a + b + 2 * product;
}

inline void gb(std::uint64_t& a, std::uint64_t& b, std::uint64_t& c, std::uint64_t& d) {
  a = bla(a, b);
  d = std::rotr(d ^ a, 32);
  c = bla(c, d);
  b = std::rotr(b ^ c, 24);
  a = bla(a, b);
  d = std::rotr(d ^ a, 16);
  c = bla(c, d);
  b = std::rotr(b ^ c, 63);
}

// The permutation P on sixteen words v[i], taken from the block at w[index[i]].
inline void permute(std::uint64_t* w, const std::size_t (&at)[16]) {
  std::uint64_t v[16];
  for (int i = 0; i < 16; ++i) v[i] = w[at[i]];
  gb(v[0], v[4], v[8], v[12]);
  gb(v[1], v[5], v[9], v[13]);
  gb(v[2], v[6], v[10], v[14]);
  gb(v[3], v[7], v[11], v[15]);
  gb(v[0], v[5], v[10], v[15]);
  gb(v[1], v[6], v[11], v[12]);
  gb(v[2], v[7], v[8], v[13]);
  gb(v[3], v[4], v[9], v[14]);
  for (int i = 0; i < 16; ++i) w[at[i]] = v[i];
}

struct PortableMix {
  static void compress(const Block& prev, const Block& ref, Block& next, Block& work,
                       bool accumulate) {
    // work = R = prev ^ ref; next collects R (and its old value when accumulating).
    for (std::size_t i = 0; i < kBlockWords; ++i) {
      const std::uint64_t r = prev.v[i] ^ ref.v[i];
      work.v[i] = r;
      next.v[i] = accumulate ? next.v[i] ^ r : r;
    }
    // Rows: eight runs of sixteen consecutive words.
    for (std::size_t row = 0; row < 8; ++row) {
      std::size_t at[16];
      for (std::size_t i = 0; i < 16; ++i) at[i] = 16 * row + i;
      permute(work.v, at);
    }
    // Columns: the 16-byte registers 2c, 2c+16, ... of each row pair.
    for (std::size_t col = 0; col < 8; ++col) {
      std::size_t at[16];
      for (std::size_t j = 0; j < 8; ++j) {
        at[2 * j] = 16 * j + 2 * col;
        at[2 * j + 1] = 16 * j + 2 * col + 1;
      }
      permute(work.v, at);
    }
    for (std::size_t i = 0; i < kBlockWords; ++i) next.v[i] ^= work.v[i];
  }
};

}  // namespace

void fill_segment_portable(const Instance& instance, Position position, Scratch& scratch) {
  fill_segment_with<PortableMix>(instance, position, scratch);
}

}  // namespace vk::crypto::argon2::detail
