// The permutation P with its sixteen words held as eight pairs (v0,v1), (v2,v3), ... in 128-bit
// halves of vector registers: the SSE2 layout, and, with 256- or 512-bit registers, two or four
// independent permutations side by side (AVX2 and AVX-512 unpacks work within each 128 bits).
// Ops supplies the vector type and its operations. Include only from argon2id_fill_*.cpp.
#pragma once

namespace vk::crypto::argon2::detail {
namespace {

template <class Ops>
inline typename Ops::V bla(typename Ops::V a, typename Ops::V b) {
  const typename Ops::V product = Ops::mul_low32(a, b);
  return Ops::add(Ops::add(a, b), Ops::add(product, product));
}

template <class Ops>
inline void gb(typename Ops::V& a, typename Ops::V& b, typename Ops::V& c, typename Ops::V& d) {
  a = bla<Ops>(a, b);
  d = Ops::rotr32(Ops::xor_(d, a));
  c = bla<Ops>(c, d);
  b = Ops::rotr24(Ops::xor_(b, c));
  a = bla<Ops>(a, b);
  d = Ops::rotr16(Ops::xor_(d, a));
  c = bla<Ops>(c, d);
  b = Ops::rotr63(Ops::xor_(b, c));
}

// r[0..7] = (v0,v1) (v2,v3) (v4,v5) (v6,v7) (v8,v9) (v10,v11) (v12,v13) (v14,v15).
template <class Ops>
inline void pair_permute(typename Ops::V (&r)[8]) {
  using V = typename Ops::V;
  V& a0 = r[0];
  V& a1 = r[1];
  V& b0 = r[2];
  V& b1 = r[3];
  V& c0 = r[4];
  V& c1 = r[5];
  V& d0 = r[6];
  V& d1 = r[7];
  // Columns: (v0,v4,v8,v12) and (v1,v5,v9,v13) in the first registers, the rest in the second.
  gb<Ops>(a0, b0, c0, d0);
  gb<Ops>(a1, b1, c1, d1);
  // Diagonals: b becomes (v5,v6)(v7,v4), c (v10,v11)(v8,v9), d (v15,v12)(v13,v14).
  V t0 = b0;
  V t1 = b1;
  b0 = Ops::unpackhi(t0, Ops::unpacklo(t1, t1));
  b1 = Ops::unpackhi(t1, Ops::unpacklo(t0, t0));
  V t2 = c0;
  c0 = c1;
  c1 = t2;
  t0 = d0;
  t1 = d1;
  d0 = Ops::unpackhi(t1, Ops::unpacklo(t0, t0));
  d1 = Ops::unpackhi(t0, Ops::unpacklo(t1, t1));
  gb<Ops>(a0, b0, c0, d0);
  gb<Ops>(a1, b1, c1, d1);
  // Back to rows.
  t0 = b0;
  t1 = b1;
  b0 = Ops::unpackhi(t1, Ops::unpacklo(t0, t0));
  b1 = Ops::unpackhi(t0, Ops::unpacklo(t1, t1));
  t2 = c0;
  c0 = c1;
  c1 = t2;
  t0 = d0;
  t1 = d1;
  d0 = Ops::unpackhi(t0, Ops::unpacklo(t1, t1));
  d1 = Ops::unpackhi(t1, Ops::unpacklo(t0, t0));
}

}  // namespace
}  // namespace vk::crypto::argon2::detail
