// The stego vault carrier: its header record, the container laid into the picture, and the PNG
// marker chunk that names a Default-mode carrier.
//
// Container: ["vKNT" 01 00 00 00, Default mode only] | H (u32 LE) | header (H bytes) | outer
// sealed region | hidden sealed region. The marker chunk `vKNT` (data 01 00 00 00) stands right
// after the PNG's first chunk; carriers written long ago spell it `VKNT`, which decoders refuse
// as an unknown critical chunk, so the loader rewrites that spelling first.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "vk/stego/stego.hpp"
#include "vk/vault/error.hpp"
#include "vk/vault/records.hpp"
#include "vk/vault/tpm_provider.hpp"

namespace vk::vault {

struct StegoVaultHeader {
  std::uint8_t version = 8;
  vk::stego::StegoMode stego_mode = vk::stego::StegoMode::Default;
  std::uint32_t outer_offset = 0;
  std::uint32_t outer_size = 0;
  std::uint32_t hidden_offset = 0;
  std::uint32_t hidden_size = 0;
  Bytes outer_nonce;
  Bytes hidden_nonce;
  Bytes salt;
  Bytes outer_integrity;
  Bytes hidden_integrity;
  std::optional<std::uint32_t> argon2_memory;
  std::optional<std::uint32_t> argon2_iterations;
  std::optional<std::uint32_t> argon2_parallelism;
  Bytes hardware_binding_hash;
  Bytes recovery_blob;
  Bytes fido2_credential_id;
  Bytes fido2_public_key;
  Bytes fido2_aaguid;
  Bytes fido2_encrypted_secret;
  Bytes tpm_sealed_blob;
  TpmProvider tpm_provider = TpmProvider::None;
  Bytes qr_recovery_blob;
  std::uint8_t qr_recovery_mode = 0;
  Bytes qr_recovery_setup_salt;
};

// A map of all 25 entries (map 16 header); fails only when memory runs out.
[[nodiscard]] std::expected<Bytes, VaultError> serialize_stego_header(
    const StegoVaultHeader& header);

void set_outer_integrity(StegoVaultHeader& header, std::span<const std::uint8_t> sealed_region);
void set_hidden_integrity(StegoVaultHeader& header, std::span<const std::uint8_t> sealed_region);

// The container bytes for a mode (see above).
[[nodiscard]] std::expected<Bytes, VaultError> build_container(
    vk::stego::StegoMode mode, const StegoVaultHeader& header, std::span<const std::uint8_t> outer,
    std::span<const std::uint8_t> hidden);

inline constexpr std::uint8_t kMarkerChunk[16] = {0x00, 0x00, 0x00, 0x04, 'v',  'K',  'N',  'T',
                                                  0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
// The 16-byte marker chunk with its CRC.
[[nodiscard]] std::array<std::uint8_t, 16> marker_chunk();
// Puts the marker after the first chunk of a PNG file; other files pass unchanged. The input is
// zeroed before it is released. Failures: CryptoError "IO: File too small for PNG header" or
// "IO: Invalid PNG structure".
[[nodiscard]] std::expected<Bytes, VaultError> insert_marker_chunk(Bytes&& png);
// Rewrites every `VKNT` chunk of a PNG file to `vKNT` with a fresh CRC, in place. Fails with
// CryptoError "IO: Invalid PNG structure" when a chunk runs past the end of the file.
[[nodiscard]] std::expected<void, VaultError> rewrite_legacy_marker(Bytes& png);

}  // namespace vk::vault
