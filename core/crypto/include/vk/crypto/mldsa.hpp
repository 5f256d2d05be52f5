// ML-DSA-87 (FIPS 204, module-lattice digital signatures), key generation.
//
// Every hidden-vault container carries an ML-DSA-87 key pair. Only key generation is needed
// today; the polynomial layer underneath (expansion of A and the short vectors, NTT, bit packing)
// is what signing and verification build on, so they slot in beside keygen_from_seed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vk/crypto/crypto.hpp"

namespace vk::crypto {

inline constexpr std::size_t kMlDsa87PublicKeySize = 2592;
inline constexpr std::size_t kMlDsa87SecretKeySize = 4896;
inline constexpr std::size_t kMlDsa87SeedSize = 32;

struct MlDsa87KeyPair {
  Bytes public_key;         // 2592 bytes
  SecretBuffer secret_key;  // 4896 bytes
};

// ML-DSA.KeyGen_internal(xi). A seed that is not 32 bytes gives InvalidKeyLength. Intermediate
// polynomials and seeds are wiped before returning.
[[nodiscard]] Result<MlDsa87KeyPair> ml_dsa_87_keygen_from_seed(ByteView seed);

}  // namespace vk::crypto
