// The device key steps that the signing flow needs beyond the public interface: a load that says
// whether the chip judged the key itself invalid, and key creation on an already locked context.
#pragma once

#include <cstdint>

#include "vk/hardware/device_key.hpp"

namespace vk::hardware::detail {

// True for an answer of the TPM that refuses one of the command's parameters (format one with
// the parameter bit), such as an integrity failure of a wrapped private blob.
[[nodiscard]] bool chip_refused_parameter(std::uint32_t rc);

// Loads the stored key under the primary key. On failure *key_invalid (when given) is set when
// the key itself is at fault: it fails the requirements of a chip-bound signing key, its blobs
// do not parse, or the chip refused them. It stays untouched for a busy or unreachable chip.
[[nodiscard]] HwResult<std::uint32_t> load_device_key(LockedTpm& tpm, const StoredDeviceKey& key,
                                                      bool* key_invalid);
// check_chip_key_public_area with the same verdict.
[[nodiscard]] HwResult<PublicPoint> check_chip_key_public_area(const TpmContextHandle& context,
                                                               const StoredDeviceKey& key,
                                                               bool* key_invalid);
// A new P-256 ECDSA signing key under the primary key; the caller holds the context lock.
[[nodiscard]] HwResult<StoredDeviceKey> create_chip_device_key(LockedTpm& tpm);

}  // namespace vk::hardware::detail
