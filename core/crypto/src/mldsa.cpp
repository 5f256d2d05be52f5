// ML-DSA-87 over R_q = Z_8380417[X]/(X^256 + 1), written from FIPS 204.
//
// Coefficients are kept fully reduced in [0, q) as 32-bit values; products are formed in 64 bits
// and reduced by a division by the constant q. The helpers below (ExpandA, ExpandS, NTT and its
// inverse, bit packing) are the ones signing and verification use as well.
#include "vk/crypto/mldsa.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "vk/crypto/keccak.hpp"
#include "vk/memory/secret_buffer.hpp"

namespace vk::crypto {
namespace {

using vk::memory::secure_zero;

constexpr std::uint32_t kQ = 8380417;
constexpr std::size_t kN = 256;
constexpr std::size_t kK = 8;  // rows of A
constexpr std::size_t kL = 7;  // columns of A
constexpr std::uint32_t kEta = 2;
constexpr unsigned kDropBits = 13;  // d: bits dropped from t

constexpr std::size_t kT1PackedBytes = 320;  // 10 bits per coefficient
constexpr std::size_t kEtaPackedBytes = 96;  // 3 bits per coefficient
constexpr std::size_t kT0PackedBytes = 416;  // 13 bits per coefficient

using Poly = std::array<std::uint32_t, kN>;

constexpr std::uint32_t pow_mod(std::uint64_t base, std::uint32_t exp) {
  std::uint64_t result = 1;
  base %= kQ;
  while (exp != 0) {
    if (exp & 1) result = result * base % kQ;
    base = base * base % kQ;
    exp >>= 1;
  }
  return static_cast<std::uint32_t>(result);
}

constexpr std::uint32_t bit_rev8(std::uint32_t v) {
  std::uint32_t r = 0;
  for (int i = 0; i < 8; ++i) r |= ((v >> i) & 1) << (7 - i);
  return r;
}

// zeta^BitRev8(m), zeta = 1753 a primitive 512th root of unity mod q.
constexpr std::array<std::uint32_t, 256> kZetas = [] {
  std::array<std::uint32_t, 256> z{};
  for (std::uint32_t m = 0; m < 256; ++m) z[m] = pow_mod(1753, bit_rev8(m));
  return z;
}();

inline std::uint32_t add_q(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t r = a + b;
  return r >= kQ ? r - kQ : r;
}
inline std::uint32_t sub_q(std::uint32_t a, std::uint32_t b) {
  return add_q(a, kQ - b);
}
inline std::uint32_t mul_q(std::uint64_t a, std::uint64_t b) {
  return static_cast<std::uint32_t>(a * b % kQ);
}

void ntt(Poly& w) {
  std::size_t m = 0;
  for (std::size_t len = 128; len >= 1; len >>= 1) {
    for (std::size_t start = 0; start < kN; start += 2 * len) {
      const std::uint32_t z = kZetas[++m];
      for (std::size_t j = start; j < start + len; ++j) {
        const std::uint32_t t = mul_q(z, w[j + len]);
        w[j + len] = sub_q(w[j], t);
        w[j] = add_q(w[j], t);
      }
    }
  }
}

void inverse_ntt(Poly& w) {
  std::size_t m = 256;
  for (std::size_t len = 1; len < kN; len <<= 1) {
    for (std::size_t start = 0; start < kN; start += 2 * len) {
      const std::uint32_t z = kQ - kZetas[--m];
      for (std::size_t j = start; j < start + len; ++j) {
        const std::uint32_t t = w[j];
        w[j] = add_q(t, w[j + len]);
        w[j + len] = mul_q(z, sub_q(t, w[j + len]));
      }
    }
  }
  for (auto& c : w) c = mul_q(c, 8347681);  // 256^-1 mod q
}

// RejNTTPoly: uniform NTT-domain polynomial from SHAKE128(rho ‖ s ‖ r), 23-bit candidates.
void rej_ntt_poly(ByteView seed34, Poly& out) {
  KeccakSponge xof = KeccakSponge::shake128();
  xof.absorb(seed34);
  std::array<std::uint8_t, KeccakSponge::kShake128Rate> block;
  std::size_t n = 0;
  while (n < kN) {
    xof.squeeze(block);
    for (std::size_t i = 0; i + 3 <= block.size() && n < kN; i += 3) {
      const std::uint32_t c = block[i] | (block[i + 1] << 8) | ((block[i + 2] & 0x7F) << 16);
      if (c < kQ) out[n++] = c;
    }
  }
}

// RejBoundedPoly for eta = 2: half-bytes below 15 give 2 - (b mod 5), from SHAKE256(rho' ‖ r).
void rej_bounded_poly(ByteView rho_prime, std::uint16_t index, Poly& out) {
  std::array<std::uint8_t, 66> input;
  std::memcpy(input.data(), rho_prime.data(), 64);
  input[64] = static_cast<std::uint8_t>(index);
  input[65] = static_cast<std::uint8_t>(index >> 8);
  KeccakSponge xof = KeccakSponge::shake256();
  xof.absorb(input);
  std::array<std::uint8_t, KeccakSponge::kShake256Rate> block;
  std::size_t n = 0;
  while (n < kN) {
    xof.squeeze(block);
    for (std::size_t i = 0; i < block.size() && n < kN; ++i) {
      const std::uint32_t lo = block[i] & 0x0F;
      const std::uint32_t hi = block[i] >> 4;
      if (lo < 15) out[n++] = sub_q(kEta, lo % 5);
      if (hi < 15 && n < kN) out[n++] = sub_q(kEta, hi % 5);
    }
  }
  secure_zero(input.data(), input.size());
  secure_zero(block.data(), block.size());
}

// Packs `bits`-bit values least significant bit first (BitsToBytes of IntegerToBits).
template <class Value>
void pack_bits(const Poly& f, unsigned bits, Value value, std::uint8_t* out) {
  std::uint64_t buffer = 0;
  unsigned held = 0;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < kN; ++i) {
    buffer |= static_cast<std::uint64_t>(value(f[i])) << held;
    held += bits;
    while (held >= 8) {
      out[pos++] = static_cast<std::uint8_t>(buffer);
      buffer >>= 8;
      held -= 8;
    }
  }
  secure_zero(&buffer, sizeof(buffer));
}

// Coefficient in [0, q) read as a centred value r in (-q/2, q/2], then b - r for BitPack(w, a, b).
inline std::uint32_t bound_minus(std::uint32_t b, std::uint32_t coefficient) {
  return add_q(b, kQ - coefficient);  // (b - r) mod q, which is the small non-negative b - r
}

}  // namespace

Result<MlDsa87KeyPair> ml_dsa_87_keygen_from_seed(ByteView seed) {
  if (seed.size() != kMlDsa87SeedSize) {
    return std::unexpected(CryptoError::invalid_key_length(kMlDsa87SeedSize, seed.size()));
  }

  // (rho, rho', K) = H(xi ‖ k ‖ l, 128): the final standard binds the dimensions into the seed.
  std::array<std::uint8_t, 34> h_input;
  std::memcpy(h_input.data(), seed.data(), 32);
  h_input[32] = static_cast<std::uint8_t>(kK);
  h_input[33] = static_cast<std::uint8_t>(kL);
  std::array<std::uint8_t, 128> expanded;
  shake256(h_input, expanded);
  secure_zero(h_input.data(), h_input.size());
  const ByteView rho(expanded.data(), 32);
  const ByteView rho_prime(expanded.data() + 32, 64);
  const ByteView key_seed(expanded.data() + 96, 32);

  std::array<Poly, kL> s1;
  std::array<Poly, kK> s2;
  for (std::size_t r = 0; r < kL; ++r)
    rej_bounded_poly(rho_prime, static_cast<std::uint16_t>(r), s1[r]);
  for (std::size_t r = 0; r < kK; ++r) {
    rej_bounded_poly(rho_prime, static_cast<std::uint16_t>(r + kL), s2[r]);
  }

  std::array<Poly, kL> s1_hat = s1;
  for (auto& p : s1_hat) ntt(p);

  // t = NTT^-1(A_hat o NTT(s1)) + s2, one row of A at a time; A_hat[r][s] = RejNTTPoly(rho ‖ s ‖
  // r).
  std::array<Poly, kK> t1;
  std::array<Poly, kK> t0;
  std::array<std::uint8_t, 34> xof_seed;
  std::memcpy(xof_seed.data(), rho.data(), 32);
  Poly a;
  Poly t;
  for (std::size_t r = 0; r < kK; ++r) {
    t.fill(0);
    for (std::size_t s = 0; s < kL; ++s) {
      xof_seed[32] = static_cast<std::uint8_t>(s);
      xof_seed[33] = static_cast<std::uint8_t>(r);
      rej_ntt_poly(xof_seed, a);
      for (std::size_t n = 0; n < kN; ++n) t[n] = add_q(t[n], mul_q(a[n], s1_hat[s][n]));
    }
    inverse_ntt(t);
    // Power2Round: t = t1 * 2^d + t0 with t0 in (-2^(d-1), 2^(d-1)]; t0 is kept mod q.
    for (std::size_t n = 0; n < kN; ++n) {
      const std::uint32_t value = add_q(t[n], s2[r][n]);
      std::int32_t low = static_cast<std::int32_t>(value & ((1u << kDropBits) - 1));
      if (low > (1 << (kDropBits - 1))) low -= (1 << kDropBits);
      t1[r][n] = static_cast<std::uint32_t>((static_cast<std::int64_t>(value) - low) >> kDropBits);
      t0[r][n] = low < 0 ? kQ - static_cast<std::uint32_t>(-low) : static_cast<std::uint32_t>(low);
    }
  }

  // pk = rho ‖ SimpleBitPack(t1, 2^10 - 1)
  MlDsa87KeyPair pair;
  pair.public_key.resize(kMlDsa87PublicKeySize);
  std::uint8_t* pk = pair.public_key.data();
  std::memcpy(pk, rho.data(), 32);
  for (std::size_t r = 0; r < kK; ++r) {
    pack_bits(
        t1[r], 10, [](std::uint32_t c) { return c; }, pk + 32 + r * kT1PackedBytes);
  }

  // sk = rho ‖ K ‖ tr ‖ BitPack(s1, eta, eta) ‖ BitPack(s2, eta, eta) ‖ BitPack(t0, 2^12 - 1, 2^12)
  pair.secret_key = vk::memory::alloc_secret_buffer(kMlDsa87SecretKeySize);
  std::uint8_t* sk = pair.secret_key.data();
  std::memcpy(sk, rho.data(), 32);
  std::memcpy(sk + 32, key_seed.data(), 32);
  shake256(pair.public_key, std::span<std::uint8_t>(sk + 64, 64));  // tr = H(pk, 64)
  std::size_t offset = 128;
  const auto eta_value = [](std::uint32_t c) { return bound_minus(kEta, c); };
  for (const auto& p : s1) {
    pack_bits(p, 3, eta_value, sk + offset);
    offset += kEtaPackedBytes;
  }
  for (const auto& p : s2) {
    pack_bits(p, 3, eta_value, sk + offset);
    offset += kEtaPackedBytes;
  }
  const auto t0_value = [](std::uint32_t c) { return bound_minus(1u << (kDropBits - 1), c); };
  for (const auto& p : t0) {
    pack_bits(p, kDropBits, t0_value, sk + offset);
    offset += kT0PackedBytes;
  }

  secure_zero(expanded.data(), expanded.size());
  secure_zero(s1.data(), sizeof(s1));
  secure_zero(s2.data(), sizeof(s2));
  secure_zero(s1_hat.data(), sizeof(s1_hat));
  secure_zero(t0.data(), sizeof(t0));
  secure_zero(t.data(), sizeof(t));
  return pair;
}

}  // namespace vk::crypto
