// The TPM side of the device signing key (ECDSA P-256, generated inside the chip): loading a
// stored key after checking that it really is a chip-bound signing key, and reading its point.
#pragma once

#include <array>
#include <cstdint>
#include <span>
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

#if defined(VORNAKITE_TEST_HOOKS)
namespace testing {
// Creates a P-256 ECDSA key in the chip under the primary key, as the device key is made.
[[nodiscard]] HwResult<StoredDeviceKey> create_device_key(const TpmContextHandle& context);
// Transient objects this connection has loaded in the chip (the primary key included).
[[nodiscard]] HwResult<std::uint32_t> transient_object_count(const TpmContextHandle& context);
}  // namespace testing
#endif

}  // namespace vk::hardware
