// ML-KEM-1024 (FIPS 203, module-lattice key encapsulation), key generation.
//
// Every hidden-vault container carries an ML-KEM-1024 key pair. Only key generation is needed
// today; the polynomial layer underneath (sampling, NTT, encodings) is shared by every ML-KEM
// operation, so encapsulation and decapsulation slot in beside keygen_from_seed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vk/crypto/crypto.hpp"

namespace vk::crypto {

inline constexpr std::size_t kMlKem1024EncapsulationKeySize = 1568;
inline constexpr std::size_t kMlKem1024DecapsulationKeySize = 3168;
// d ‖ z: d seeds the matrix and the noise, z is the implicit-rejection secret.
inline constexpr std::size_t kMlKem1024SeedSize = 64;

struct MlKem1024KeyPair {
  Bytes encapsulation_key;         // 1568 bytes, public
  SecretBuffer decapsulation_key;  // 3168 bytes
};

// ML-KEM.KeyGen_internal(d, z) with d the first and z the second 32 bytes of `seed`.
// A seed that is not 64 bytes gives InvalidKeyLength. Intermediate polynomials and hashes of the
// seed are wiped before returning.
[[nodiscard]] Result<MlKem1024KeyPair> ml_kem_1024_keygen_from_seed(ByteView seed);

}  // namespace vk::crypto
