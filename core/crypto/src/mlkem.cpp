// ML-KEM-1024 over R_q = Z_3329[X]/(X^256 + 1), written from FIPS 203.
//
// Coefficients are kept fully reduced in [0, q) as 16-bit values; products of two reduced values
// fit in 32 bits, so every reduction is one division by a constant that the compiler turns into a
// multiplication. The polynomial helpers below are the ones encapsulation and decapsulation use as
// well (NTT and its inverse, base-case multiplication, 12-bit encoding).
#include "vk/crypto/mlkem.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "vk/crypto/keccak.hpp"
#include "vk/memory/secret_buffer.hpp"

namespace vk::crypto {
namespace {

using vk::memory::secure_zero;

constexpr std::uint32_t kQ = 3329;
constexpr std::size_t kN = 256;
constexpr std::size_t kK = 4;            // module rank of ML-KEM-1024
constexpr std::size_t kEta1 = 2;         // noise width of s and e
constexpr std::size_t kPolyBytes = 384;  // ByteEncode_12 of one polynomial

using Poly = std::array<std::uint16_t, kN>;
using PolyVec = std::array<Poly, kK>;

constexpr std::uint32_t pow_mod(std::uint32_t base, std::uint32_t exp) {
  std::uint32_t result = 1;
  base %= kQ;
  while (exp != 0) {
    if (exp & 1) result = result * base % kQ;
    base = base * base % kQ;
    exp >>= 1;
  }
  return result;
}

constexpr std::uint32_t bit_rev7(std::uint32_t v) {
  std::uint32_t r = 0;
  for (int i = 0; i < 7; ++i) r |= ((v >> i) & 1) << (6 - i);
  return r;
}

// zeta^BitRev7(i) for the NTT layers, zeta = 17 a primitive 256th root of unity mod q.
constexpr std::array<std::uint16_t, 128> kZetas = [] {
  std::array<std::uint16_t, 128> z{};
  for (std::uint32_t i = 0; i < 128; ++i)
    z[i] = static_cast<std::uint16_t>(pow_mod(17, bit_rev7(i)));
  return z;
}();

// zeta^(2 BitRev7(i) + 1): the moduli X^2 - gamma of the 128 base-case products.
constexpr std::array<std::uint16_t, 128> kGammas = [] {
  std::array<std::uint16_t, 128> g{};
  for (std::uint32_t i = 0; i < 128; ++i) {
    g[i] = static_cast<std::uint16_t>(pow_mod(17, 2 * bit_rev7(i) + 1));
  }
  return g;
}();

inline std::uint16_t add_q(std::uint32_t a, std::uint32_t b) {
  std::uint32_t r = a + b;
  return static_cast<std::uint16_t>(r >= kQ ? r - kQ : r);
}
inline std::uint16_t sub_q(std::uint32_t a, std::uint32_t b) {
  return add_q(a, kQ - b);
}
inline std::uint16_t mul_q(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::uint16_t>(a * b % kQ);
}

void ntt(Poly& f) {
  std::size_t k = 1;
  for (std::size_t len = 128; len >= 2; len >>= 1) {
    for (std::size_t start = 0; start < kN; start += 2 * len) {
      const std::uint32_t zeta = kZetas[k++];
      for (std::size_t j = start; j < start + len; ++j) {
        const std::uint16_t t = mul_q(zeta, f[j + len]);
        f[j + len] = sub_q(f[j], t);
        f[j] = add_q(f[j], t);
      }
    }
  }
}

// Needed by encapsulation and decapsulation; kept beside ntt so the pair stays in step.
[[maybe_unused]] void inverse_ntt(Poly& f) {
  std::size_t k = 127;
  for (std::size_t len = 2; len <= 128; len <<= 1) {
    for (std::size_t start = 0; start < kN; start += 2 * len) {
      const std::uint32_t zeta = kZetas[k--];
      for (std::size_t j = start; j < start + len; ++j) {
        const std::uint16_t t = f[j];
        f[j] = add_q(t, f[j + len]);
        f[j + len] = mul_q(zeta, sub_q(f[j + len], t));
      }
    }
  }
  for (auto& c : f) c = mul_q(c, 3303);  // 128^-1 mod q
}

// acc += f o g (products in the NTT domain), left unreduced: each term is below 2 q^2, so four
// terms stay far below 2^32.
void multiply_ntts_accumulate(const Poly& f, const Poly& g, std::array<std::uint32_t, kN>& acc) {
  for (std::size_t i = 0; i < kN / 2; ++i) {
    const std::uint32_t a0 = f[2 * i], a1 = f[2 * i + 1];
    const std::uint32_t b0 = g[2 * i], b1 = g[2 * i + 1];
    acc[2 * i] += a0 * b0 + mul_q(mul_q(a1, b1), kGammas[i]);
    acc[2 * i + 1] += a0 * b1 + a1 * b0;
  }
}

// SampleNTT: rejection sampling of a uniform NTT-domain polynomial from SHAKE128(rho ‖ j ‖ i).
void sample_ntt(ByteView seed34, Poly& out) {
  KeccakSponge xof = KeccakSponge::shake128();
  xof.absorb(seed34);
  std::array<std::uint8_t, KeccakSponge::kShake128Rate> block;
  std::size_t n = 0;
  while (n < kN) {
    xof.squeeze(block);
    for (std::size_t i = 0; i + 3 <= block.size() && n < kN; i += 3) {
      const std::uint16_t d1 = static_cast<std::uint16_t>(block[i] | ((block[i + 1] & 0x0F) << 8));
      const std::uint16_t d2 =
          static_cast<std::uint16_t>((block[i + 1] >> 4) | (block[i + 2] << 4));
      if (d1 < kQ) out[n++] = d1;
      if (d2 < kQ && n < kN) out[n++] = d2;
    }
  }
}

// SamplePolyCBD_2 over PRF_2(sigma, nonce) = SHAKE256(sigma ‖ nonce, 128 bytes).
void sample_cbd_eta2(ByteView sigma, std::uint8_t nonce, Poly& out) {
  std::array<std::uint8_t, 33> input;
  std::memcpy(input.data(), sigma.data(), 32);
  input[32] = nonce;
  std::array<std::uint8_t, 64 * kEta1> bytes;
  shake256(input, bytes);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::uint32_t b = bytes[i];
    for (std::size_t half = 0; half < 2; ++half) {
      const std::uint32_t nibble = b >> (4 * half);
      const std::uint32_t x = (nibble & 1) + ((nibble >> 1) & 1);
      const std::uint32_t y = ((nibble >> 2) & 1) + ((nibble >> 3) & 1);
      out[2 * i + half] = sub_q(x, y);
    }
  }
  secure_zero(input.data(), input.size());
  secure_zero(bytes.data(), bytes.size());
}

// ByteEncode_12: two coefficients into three bytes, least significant bits first.
void byte_encode12(const Poly& f, std::uint8_t* out) {
  for (std::size_t i = 0; i < kN / 2; ++i) {
    const std::uint16_t a = f[2 * i], b = f[2 * i + 1];
    out[3 * i] = static_cast<std::uint8_t>(a);
    out[3 * i + 1] = static_cast<std::uint8_t>((a >> 8) | (b << 4));
    out[3 * i + 2] = static_cast<std::uint8_t>(b >> 4);
  }
}

}  // namespace

Result<MlKem1024KeyPair> ml_kem_1024_keygen_from_seed(ByteView seed) {
  if (seed.size() != kMlKem1024SeedSize) {
    return std::unexpected(CryptoError::invalid_key_length(kMlKem1024SeedSize, seed.size()));
  }
  const ByteView d = seed.first(32);
  const ByteView z = seed.subspan(32, 32);

  // (rho, sigma) = G(d ‖ k): the final standard binds the module rank into the seed expansion.
  std::array<std::uint8_t, 33> g_input;
  std::memcpy(g_input.data(), d.data(), 32);
  g_input[32] = static_cast<std::uint8_t>(kK);
  std::array<std::uint8_t, 64> rho_sigma = sha3_512(g_input);
  secure_zero(g_input.data(), g_input.size());
  const ByteView rho(rho_sigma.data(), 32);
  const ByteView sigma(rho_sigma.data() + 32, 32);

  PolyVec s_hat;
  PolyVec e_hat;
  std::uint8_t nonce = 0;
  for (auto& p : s_hat) sample_cbd_eta2(sigma, nonce++, p);
  for (auto& p : e_hat) sample_cbd_eta2(sigma, nonce++, p);
  for (auto& p : s_hat) ntt(p);
  for (auto& p : e_hat) ntt(p);

  MlKem1024KeyPair pair;
  pair.encapsulation_key.resize(kMlKem1024EncapsulationKeySize);
  std::uint8_t* ek = pair.encapsulation_key.data();

  // t_hat[i] = sum_j A_hat[i][j] o s_hat[j] + e_hat[i], with A_hat[i][j] = SampleNTT(rho ‖ j ‖ i).
  std::array<std::uint8_t, 34> xof_seed;
  std::memcpy(xof_seed.data(), rho.data(), 32);
  Poly a;
  Poly t;
  std::array<std::uint32_t, kN> acc;
  for (std::size_t i = 0; i < kK; ++i) {
    std::copy(e_hat[i].begin(), e_hat[i].end(), acc.begin());
    for (std::size_t j = 0; j < kK; ++j) {
      xof_seed[32] = static_cast<std::uint8_t>(j);
      xof_seed[33] = static_cast<std::uint8_t>(i);
      sample_ntt(xof_seed, a);
      multiply_ntts_accumulate(a, s_hat[j], acc);
    }
    for (std::size_t n = 0; n < kN; ++n) t[n] = static_cast<std::uint16_t>(acc[n] % kQ);
    byte_encode12(t, ek + i * kPolyBytes);
  }
  std::memcpy(ek + kK * kPolyBytes, rho.data(), 32);

  // dk = ByteEncode_12(s_hat) ‖ ek ‖ H(ek) ‖ z, written straight into locked memory.
  pair.decapsulation_key = vk::memory::alloc_secret_buffer(kMlKem1024DecapsulationKeySize);
  std::uint8_t* dk = pair.decapsulation_key.data();
  for (std::size_t i = 0; i < kK; ++i) byte_encode12(s_hat[i], dk + i * kPolyBytes);
  std::size_t offset = kK * kPolyBytes;
  std::memcpy(dk + offset, ek, kMlKem1024EncapsulationKeySize);
  offset += kMlKem1024EncapsulationKeySize;
  const std::array<std::uint8_t, 32> ek_hash = sha3_256(pair.encapsulation_key);
  std::memcpy(dk + offset, ek_hash.data(), ek_hash.size());
  offset += ek_hash.size();
  std::memcpy(dk + offset, z.data(), 32);

  secure_zero(rho_sigma.data(), rho_sigma.size());
  secure_zero(s_hat.data(), sizeof(s_hat));
  secure_zero(e_hat.data(), sizeof(e_hat));
  secure_zero(acc.data(), sizeof(acc));
  return pair;
}

}  // namespace vk::crypto
