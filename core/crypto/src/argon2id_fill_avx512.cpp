// Argon2id block compression with AVX-512 (F and VL); the only source built with -mavx512f and
// -mavx512vl, reached only after the processor and the kernel have both said it can run.
//
// 512-bit registers hold two rows at once: each register is two 256-bit halves laid out as the
// AVX2 variant lays out one row (four words of the 4 x 4 state per half), and the diagonal
// permutes (vpermq with an immediate) work within each half. Columns run four at a time in the
// paired 128-bit layout: one 512-bit load is half a row and holds a word pair for each of four
// columns. The whole block (sixteen registers) stays in registers between the row and the column
// rounds, and every rotation is one vprorq.
#include <immintrin.h>

#include "argon2id_pair_round.hpp"
#include "argon2id_segment.hpp"

namespace vk::crypto::argon2::detail {
namespace {

struct Avx512 {
  using V = __m512i;
  static V add(V a, V b) { return _mm512_add_epi64(a, b); }
  static V xor_(V a, V b) { return _mm512_xor_si512(a, b); }
  static V mul_low32(V a, V b) { return _mm512_mul_epu32(a, b); }
  static V rotr32(V x) { return _mm512_ror_epi64(x, 32); }
  static V rotr24(V x) { return _mm512_ror_epi64(x, 24); }
  static V rotr16(V x) { return _mm512_ror_epi64(x, 16); }
  static V rotr63(V x) { return _mm512_ror_epi64(x, 63); }
  static V unpacklo(V a, V b) { return _mm512_unpacklo_epi64(a, b); }
  static V unpackhi(V a, V b) { return _mm512_unpackhi_epi64(a, b); }
};

inline __m512i load(const std::uint64_t* p) {
  return _mm512_load_si512(reinterpret_cast<const void*>(p));
}
inline void store(std::uint64_t* p, __m512i v) {
  _mm512_store_si512(reinterpret_cast<void*>(p), v);
}

// 128-bit quarters (0, 1) of a and (0, 1) of b, or (2, 3) of each.
constexpr int kLowHalves = _MM_SHUFFLE(1, 0, 1, 0);
constexpr int kHighHalves = _MM_SHUFFLE(3, 2, 3, 2);

// Two rows' permutations: x[k] holds words 4k..4k+3 of the first row in its low half and of
// the second row in its high half.
inline void row_permute_2(__m512i (&x)[4]) {
  gb<Avx512>(x[0], x[1], x[2], x[3]);
  // Diagonals: (v5,v6,v7,v4), (v10,v11,v8,v9), (v15,v12,v13,v14) in each half.
  x[1] = _mm512_permutex_epi64(x[1], _MM_SHUFFLE(0, 3, 2, 1));
  x[2] = _mm512_permutex_epi64(x[2], _MM_SHUFFLE(1, 0, 3, 2));
  x[3] = _mm512_permutex_epi64(x[3], _MM_SHUFFLE(2, 1, 0, 3));
  gb<Avx512>(x[0], x[1], x[2], x[3]);
  x[1] = _mm512_permutex_epi64(x[1], _MM_SHUFFLE(2, 1, 0, 3));
  x[2] = _mm512_permutex_epi64(x[2], _MM_SHUFFLE(1, 0, 3, 2));
  x[3] = _mm512_permutex_epi64(x[3], _MM_SHUFFLE(0, 3, 2, 1));
}

struct Avx512Mix {
  static void compress(const Block& prev, const Block& ref, Block& next, Block& /*work*/,
                       bool accumulate) {
    // half[j][h]: words 16j + 8h .. 16j + 8h + 7 (row j, half h) after the row rounds.
    __m512i half[8][2];
    for (std::size_t row = 0; row < 8; row += 2) {
      __m512i r[4];  // first row's halves 0, 1, then the second row's
      for (std::size_t k = 0; k < 4; ++k) {
        const std::size_t at = 16 * row + 8 * k;
        r[k] = _mm512_xor_si512(load(prev.v + at), load(ref.v + at));
        store(next.v + at, accumulate ? _mm512_xor_si512(r[k], load(next.v + at)) : r[k]);
      }
      __m512i x[4] = {
          _mm512_shuffle_i64x2(r[0], r[2], kLowHalves),   // words 0-3 of both rows
          _mm512_shuffle_i64x2(r[0], r[2], kHighHalves),  // words 4-7
          _mm512_shuffle_i64x2(r[1], r[3], kLowHalves),   // words 8-11
          _mm512_shuffle_i64x2(r[1], r[3], kHighHalves),  // words 12-15
      };
      row_permute_2(x);
      half[row][0] = _mm512_shuffle_i64x2(x[0], x[1], kLowHalves);
      half[row + 1][0] = _mm512_shuffle_i64x2(x[0], x[1], kHighHalves);
      half[row][1] = _mm512_shuffle_i64x2(x[2], x[3], kLowHalves);
      half[row + 1][1] = _mm512_shuffle_i64x2(x[2], x[3], kHighHalves);
    }
    // Columns 4h .. 4h + 3: the word pairs 2c, 2c + 1 of every row, one column per 128 bits.
    for (std::size_t h = 0; h < 2; ++h) {
      __m512i r[8];
      for (std::size_t j = 0; j < 8; ++j) r[j] = half[j][h];
      pair_permute<Avx512>(r);
      for (std::size_t j = 0; j < 8; ++j) {
        const std::size_t at = 16 * j + 8 * h;
        store(next.v + at, _mm512_xor_si512(r[j], load(next.v + at)));
      }
    }
  }
};

}  // namespace

void fill_segment_avx512(const Instance& instance, Position position, Scratch& scratch) {
  fill_segment_with<Avx512Mix>(instance, position, scratch);
}

}  // namespace vk::crypto::argon2::detail
