// The TPM side of the device signing key (ECDSA P-256, generated inside the chip): loading a
// stored key after checking that it really is a chip-bound signing key, and reading its point.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "vk/hardware/hardware_error.hpp"
#include "vk/hardware/tpm_context.hpp"

namespace vk::hardware {

// As kept in the device key file: the TPM2B_PRIVATE buffer Esys_Create returned and the
// TPMT_PUBLIC in TPM wire form.
struct StoredDeviceKey {
  std::vector<std::uint8_t> private_area;
  std::vector<std::uint8_t> public_area;
};

using PublicPoint = std::array<std::uint8_t, 65>;

// Checks the stored public area, then loads the key under the primary key and returns the
// loaded object's ESYS handle. The caller holds the context lock for the load, its use and the
// flush (Esys_FlushContext), which it does before releasing the lock.
[[nodiscard]] HwResult<std::uint32_t> read_tpm_public_area(LockedTpm& tpm,
                                                           const StoredDeviceKey& key);
// Loads the key, reads its public point from the chip and flushes it again: 0x04 | x | y.
[[nodiscard]] HwResult<PublicPoint> check_chip_key_public_area(const TpmContextHandle& context,
                                                               const StoredDeviceKey& key);
// "device key publish: <the system's text>".
[[nodiscard]] HardwareError make_device_key_publish_error(std::error_code error);
// 0x04 | x | y with each coordinate left-padded to 32 bytes; refuses a coordinate longer than
// 32 bytes and the all-zero point.
[[nodiscard]] HwResult<PublicPoint> uncompressed_p256_point(std::span<const std::uint8_t> x,
                                                            std::span<const std::uint8_t> y);

// DER SEQUENCE of the two INTEGERs of an ECDSA P-256 signature. r and s are left-padded to 32
// bytes and must be non-zero and below the group order; otherwise "the chip returned a signature
// that is not a valid P-256 (r, s)".
[[nodiscard]] HwResult<std::vector<std::uint8_t>> chip_signature_to_der(
    std::span<const std::uint8_t> r, std::span<const std::uint8_t> s);

// ---- Device binding proof ----------------------------------------------------------------------
// The computer's signature over a server challenge, made by a P-256 key that the chip created and
// keeps; the wrapped key lives in $HOME/.vornakite/device_binding.chipkey.

inline constexpr std::string_view kDeviceKeyFileName = "device_binding.chipkey";
inline constexpr std::string_view kDeviceKeyTempName = "chipkey.tmp";
// A key file is a few hundred bytes; anything over this is not one and is not read.
inline constexpr std::size_t kDeviceKeyFileMaxSize = 4096;

// "VKDSK1", u32 BE private length, private blob, u32 BE public length, public blob; nothing after.
[[nodiscard]] std::vector<std::uint8_t> encode_device_key_file(const StoredDeviceKey& key);
// "device key file is malformed" on any deviation from that layout.
[[nodiscard]] HwResult<StoredDeviceKey> parse_device_key_file(std::span<const std::uint8_t> file);

struct ChipCapabilities {
  bool ecdsa = false;
  bool nist_p256 = false;
};
// The refusal text when the chip lacks what the device key needs; nullopt when it has both.
[[nodiscard]] std::optional<std::string> missing_capability_refusal(ChipCapabilities offered);

enum class DeviceSignFailureKind {
  NoSecurityChip,   // no key could be had, and the machine has no TPM device node
  ChipUnavailable,  // no key could be had although a TPM device node exists
  PublicKeyFailed,  // the key's public point could not be read
  SignFailed,       // the chip did not produce a valid P-256 ECDSA signature
};

struct DeviceSignFailure {
  DeviceSignFailureKind kind = DeviceSignFailureKind::ChipUnavailable;
  // What went wrong inside the hardware layer; for diagnosis in tests only, never shown.
  HardwareError cause;
};

// The decisions of the signing flow that depend on the machine, so that each answer can be
// reached on a test chip.
struct DeviceSigningEnvironment {
  // Whether a TPM device node exists ("/dev/tpmrm0", "/dev/tpm0").
  std::function<bool(const char* node)> node_exists;
  // What the chip offers, given what its capability reads reported.
  std::function<ChipCapabilities(ChipCapabilities reported)> offered;
};

// stat(2) for the nodes; the chip's own capability reads.
[[nodiscard]] const DeviceSigningEnvironment& shipped_device_signing_environment();

// The device binding proof: compact JSON {"version","alg","device_pubkey_b64","challenge",
// "signature_b64"} over SHA-256 of "vornakite-device-binding-v1:" + challenge. Creates the key
// on first use. The challenge must be valid UTF-8.
[[nodiscard]] std::expected<std::string, DeviceSignFailure> sign_device_challenge(
    std::string_view challenge,
    const DeviceSigningEnvironment& environment = shipped_device_signing_environment());

#if defined(VORNAKITE_TEST_HOOKS)
namespace testing {
// Creates a P-256 ECDSA key in the chip under the primary key, as the device key is made.
[[nodiscard]] HwResult<StoredDeviceKey> create_device_key(const TpmContextHandle& context);
// Transient objects this connection has loaded in the chip (the primary key included).
[[nodiscard]] HwResult<std::uint32_t> transient_object_count(const TpmContextHandle& context);
}  // namespace testing
#endif

}  // namespace vk::hardware
