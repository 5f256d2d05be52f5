// Opening a container through a vault-rescue entry on a machine that no longer opens it, and
// binding it to this machine: new hardware-wrapped copies of the content key under the current
// hardware material, the binding digest and a cleared rescue proof. The rescue-wrapped copies and
// the recovery blob stay as they are.
#pragma once

#include <string>

#include "vk/hidden_vault/open.hpp"
#include "vk/hidden_vault/rescue.hpp"

namespace vk::hidden_vault {

// Opens the volume `password` belongs to (hidden first, then outer) with the content key from
// the hardware-wrapped copies under `hardware_material` or else from the rescue-wrapped copies
// under the entry's recovery key, then rebinds it. Any error means this entry does not rescue
// this container: AuthenticationFailed when no volume opens, RecoveryFailed when the entry does
// not open the container's recovery blob, Locked, Io, Crypto, or an open error.
[[nodiscard]] HvResult<OpenContainer> rescue_open_with_entry(const std::string& path,
                                                             ByteView password,
                                                             ByteView hardware_material,
                                                             const VaultRescueEntry& entry);
// The same over a caller's way of opening the file.
[[nodiscard]] HvResult<OpenContainer> rescue_open_file_with_entry(std::string path,
                                                                  const FileOpener& opener,
                                                                  ByteView password,
                                                                  ByteView hardware_material,
                                                                  const VaultRescueEntry& entry);

// Whether the credential with `packet` opens the open volume's own recovery blob. RecoveryFailed
// when there is no recovery data, the blob does not parse, its mode is unknown or it does not open.
[[nodiscard]] HvResult<void> check_rescue_credential(const OpenContainer& c, ByteView packet,
                                                     const VaultRecoveryCredential& credential);

// Rebinds the open volume (either format) to `hardware_material`: the three hardware-wrapped
// copies of its content key (written through a write set of exactly those 60-byte places, then
// synced), then the binding digest and rescue_proven = 0 (a v14 volume by its next metadata
// generation, a legacy one by rewriting every accepted header slot). Nothing is written when the
// copies already opened under this material (`copies_open`) and the digest names it already.
// `volume_password_key` is the BLAKE3 password key of the volume. A failure after the first
// write leaves what was written.
[[nodiscard]] HvResult<void> rebind_container(OpenContainer& c, ByteView envelope_root,
                                              ByteView volume_password_key,
                                              ByteView hardware_material, bool copies_open);

}  // namespace vk::hidden_vault
