// Argon2id block compression with SSE2, the x86-64 baseline: each permutation runs on eight
// 128-bit registers, rows and columns both loaded straight from the block.
#include <emmintrin.h>

#include "argon2id_pair_round.hpp"
#include "argon2id_segment.hpp"

namespace vk::crypto::argon2::detail {
namespace {

struct Sse2 {
  using V = __m128i;
  static V add(V a, V b) { return _mm_add_epi64(a, b); }
  static V xor_(V a, V b) { return _mm_xor_si128(a, b); }
  static V mul_low32(V a, V b) { return _mm_mul_epu32(a, b); }
  static V rotr32(V x) { return _mm_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1)); }
  static V rotr24(V x) { return _mm_or_si128(_mm_srli_epi64(x, 24), _mm_slli_epi64(x, 40)); }
  static V rotr16(V x) { return _mm_or_si128(_mm_srli_epi64(x, 16), _mm_slli_epi64(x, 48)); }
  static V rotr63(V x) { return _mm_or_si128(_mm_srli_epi64(x, 63), _mm_add_epi64(x, x)); }
  static V unpacklo(V a, V b) { return _mm_unpacklo_epi64(a, b); }
  static V unpackhi(V a, V b) { return _mm_unpackhi_epi64(a, b); }
};

inline __m128i load(const std::uint64_t* p) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(p));
}
inline void store(std::uint64_t* p, __m128i v) {
  _mm_store_si128(reinterpret_cast<__m128i*>(p), v);
}

struct Sse2Mix {
  static void compress(const Block& prev, const Block& ref, Block& next, Block& work,
                       bool accumulate) {
    for (std::size_t row = 0; row < 8; ++row) {
      __m128i r[8];
      for (std::size_t j = 0; j < 8; ++j) {
        const std::size_t at = 16 * row + 2 * j;
        r[j] = _mm_xor_si128(load(prev.v + at), load(ref.v + at));
        store(next.v + at, accumulate ? _mm_xor_si128(r[j], load(next.v + at)) : r[j]);
      }
      pair_permute<Sse2>(r);
      for (std::size_t j = 0; j < 8; ++j) store(work.v + 16 * row + 2 * j, r[j]);
    }
    for (std::size_t col = 0; col < 8; ++col) {
      __m128i r[8];
      for (std::size_t j = 0; j < 8; ++j) r[j] = load(work.v + 16 * j + 2 * col);
      pair_permute<Sse2>(r);
      for (std::size_t j = 0; j < 8; ++j) {
        const std::size_t at = 16 * j + 2 * col;
        store(next.v + at, _mm_xor_si128(r[j], load(next.v + at)));
      }
    }
  }
};

}  // namespace

void fill_segment_sse2(const Instance& instance, Position position, Scratch& scratch) {
  fill_segment_with<Sse2Mix>(instance, position, scratch);
}

}  // namespace vk::crypto::argon2::detail
