// Fixed key constructions for unlocking a login picture with a factor from outside the picture:
// the server's key share (X25519 + HKDF + XChaCha20-Poly1305), the rebind proof, the FIDO2 seal
// wrap, the PIN split keys and the carrier-move key. Writers and readers (and in two cases the
// maker's server) must agree on every input, its order and its label, byte for byte.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "vk/crypto/crypto.hpp"

namespace vk::crypto {

using Key32View = std::span<const std::uint8_t, 32>;

inline constexpr std::size_t kGenerationShareEnvelopeSize = 105;
// Enrolment passes generation 0, a rebind all ones, an unlock the generation of its request.
inline constexpr std::uint64_t kRebindGeneration = ~std::uint64_t{0};

// Opens a key share that the server sealed to the X25519 public key of `secret_key`.
[[nodiscard]] Result<std::array<std::uint8_t, 32>> unwrap_stegoseal_generation_share(
    Key32View secret_key, Key32View binding, std::uint64_t generation, ByteView envelope);

// Keyed BLAKE3 over the label, the binding and both strings, each with its length, so that bytes
// cannot move between A and B without changing the proof.
[[nodiscard]] std::array<std::uint8_t, 32> compute_stegoseal_rebind_proof(Key32View share,
                                                                          Key32View binding,
                                                                          ByteView a, ByteView b);

// Opens a 32-byte seal secret wrapped with ChaCha20-Poly1305 under `kek`.
[[nodiscard]] Result<SecretBuffer> unwrap_fido2_seal_secret(ByteView wrapped, ByteView kek);
// The associated data the wrapping side uses with chacha20poly1305_seal.
inline constexpr std::string_view kFido2SealWrapAad = "vornakite.fido2-seal.wrap.v1";

struct SplitKeys {
  SecretBuffer master;
  SecretBuffer vault;
  SecretBuffer entry;
  SecretBuffer stego;
};

// HKDF-SHA512 extract over secret ‖ context with salt S1 ‖ S2, then one expand per purpose.
[[nodiscard]] Result<SplitKeys> derive_split_keys(ByteView secret, Key32View context,
                                                  Key32View salt1, Key32View salt2);

// Argon2id (256 MiB, 8 passes, 4 lanes) over seed ‖ factor, salted with the label ‖ binding.
[[nodiscard]] Result<SecretBuffer> derive_carrier_move_key(std::span<const std::uint8_t, 16> seed,
                                                           Key32View factor, Key32View binding);

}  // namespace vk::crypto
