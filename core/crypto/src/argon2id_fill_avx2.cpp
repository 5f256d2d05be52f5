// Argon2id block compression with AVX2; the only source built with -mavx2, reached only after
// the processor has been asked. Rows run as two permutations of four 256-bit registers each
// (diagonals by lane permutes); columns run two at a time in the paired 128-bit layout, where
// each 256-bit load is one 32-byte stretch of a row holding a pair of words for both columns.
#include <immintrin.h>

#include "argon2id_pair_round.hpp"
#include "argon2id_segment.hpp"

namespace vk::crypto::argon2::detail {
namespace {

struct Avx2 {
  using V = __m256i;
  static V add(V a, V b) { return _mm256_add_epi64(a, b); }
  static V xor_(V a, V b) { return _mm256_xor_si256(a, b); }
  static V mul_low32(V a, V b) { return _mm256_mul_epu32(a, b); }
  static V rotr32(V x) { return _mm256_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1)); }
  static V rotr24(V x) {
    const V bytes = _mm256_setr_epi8(3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10, 3, 4, 5,
                                     6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10);
    return _mm256_shuffle_epi8(x, bytes);
  }
  static V rotr16(V x) {
    const V bytes = _mm256_setr_epi8(2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9, 2, 3, 4,
                                     5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9);
    return _mm256_shuffle_epi8(x, bytes);
  }
  static V rotr63(V x) {
    return _mm256_xor_si256(_mm256_srli_epi64(x, 63), _mm256_add_epi64(x, x));
  }
  static V unpacklo(V a, V b) { return _mm256_unpacklo_epi64(a, b); }
  static V unpackhi(V a, V b) { return _mm256_unpackhi_epi64(a, b); }
};

inline __m256i load(const std::uint64_t* p) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
}
inline void store(std::uint64_t* p, __m256i v) {
  _mm256_store_si256(reinterpret_cast<__m256i*>(p), v);
}

// Two row permutations side by side; x[0..3] and y[0..3] are the rows' words 0-3, 4-7, 8-11, 12-15.
inline void row_permute_2(__m256i (&x)[4], __m256i (&y)[4]) {
  gb<Avx2>(x[0], x[1], x[2], x[3]);
  gb<Avx2>(y[0], y[1], y[2], y[3]);
  // Diagonals: (v5,v6,v7,v4), (v10,v11,v8,v9), (v15,v12,v13,v14).
  x[1] = _mm256_permute4x64_epi64(x[1], _MM_SHUFFLE(0, 3, 2, 1));
  y[1] = _mm256_permute4x64_epi64(y[1], _MM_SHUFFLE(0, 3, 2, 1));
  x[2] = _mm256_permute4x64_epi64(x[2], _MM_SHUFFLE(1, 0, 3, 2));
  y[2] = _mm256_permute4x64_epi64(y[2], _MM_SHUFFLE(1, 0, 3, 2));
  x[3] = _mm256_permute4x64_epi64(x[3], _MM_SHUFFLE(2, 1, 0, 3));
  y[3] = _mm256_permute4x64_epi64(y[3], _MM_SHUFFLE(2, 1, 0, 3));
  gb<Avx2>(x[0], x[1], x[2], x[3]);
  gb<Avx2>(y[0], y[1], y[2], y[3]);
  x[1] = _mm256_permute4x64_epi64(x[1], _MM_SHUFFLE(2, 1, 0, 3));
  y[1] = _mm256_permute4x64_epi64(y[1], _MM_SHUFFLE(2, 1, 0, 3));
  x[2] = _mm256_permute4x64_epi64(x[2], _MM_SHUFFLE(1, 0, 3, 2));
  y[2] = _mm256_permute4x64_epi64(y[2], _MM_SHUFFLE(1, 0, 3, 2));
  x[3] = _mm256_permute4x64_epi64(x[3], _MM_SHUFFLE(0, 3, 2, 1));
  y[3] = _mm256_permute4x64_epi64(y[3], _MM_SHUFFLE(0, 3, 2, 1));
}

struct Avx2Mix {
  static void compress(const Block& prev, const Block& ref, Block& next, Block& work,
                       bool accumulate) {
    for (std::size_t row = 0; row < 8; row += 2) {
      __m256i x[4];
      __m256i y[4];
      for (std::size_t j = 0; j < 4; ++j) {
        const std::size_t at_x = 16 * row + 4 * j;
        const std::size_t at_y = at_x + 16;
        x[j] = _mm256_xor_si256(load(prev.v + at_x), load(ref.v + at_x));
        y[j] = _mm256_xor_si256(load(prev.v + at_y), load(ref.v + at_y));
        store(next.v + at_x, accumulate ? _mm256_xor_si256(x[j], load(next.v + at_x)) : x[j]);
        store(next.v + at_y, accumulate ? _mm256_xor_si256(y[j], load(next.v + at_y)) : y[j]);
      }
      row_permute_2(x, y);
      for (std::size_t j = 0; j < 4; ++j) {
        store(work.v + 16 * row + 4 * j, x[j]);
        store(work.v + 16 * row + 16 + 4 * j, y[j]);
      }
    }
    // Columns 2k and 2k+1: words 16j + 4k .. 16j + 4k + 3 of each row j.
    for (std::size_t pair = 0; pair < 4; ++pair) {
      __m256i r[8];
      for (std::size_t j = 0; j < 8; ++j) r[j] = load(work.v + 16 * j + 4 * pair);
      pair_permute<Avx2>(r);
      for (std::size_t j = 0; j < 8; ++j) {
        const std::size_t at = 16 * j + 4 * pair;
        store(next.v + at, _mm256_xor_si256(r[j], load(next.v + at)));
      }
    }
  }
};

}  // namespace

void fill_segment_avx2(const Instance& instance, Position position, Scratch& scratch) {
  fill_segment_with<Avx2Mix>(instance, position, scratch);
}

}  // namespace vk::crypto::argon2::detail
