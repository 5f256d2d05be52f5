// Argon2id with its block memory made ready ahead: a caller that knows a derivation is coming
// (the sign-in, the PIN check) maps and faults in its memory while it does the work before it,
// then hands that memory to the derivation.
#pragma once

#include "vk/crypto/argon2id_engine.hpp"
#include "vk/crypto/crypto.hpp"

namespace vk::crypto {

// The block memory of a coming argon2id_derive at `params`, mapped now and faulted in on threads
// of its own (argon2::Memory); empty when the costs are out of bounds or it cannot be mapped.
[[nodiscard]] argon2::Memory prepare_argon2id_memory(const Argon2idParams& params);

// argon2id_derive with that memory: used when its costs match, else unmapped unused; wiped and
// unmapped with the derivation's own memory either way.
[[nodiscard]] Result<SecretBuffer> argon2id_derive(ByteView password, ByteView salt,
                                                   const Argon2idParams& params,
                                                   argon2::Memory prepared);

}  // namespace vk::crypto
