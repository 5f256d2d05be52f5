// One byte string for a list of vault entries that depends only on the entries, not on the order
// the list holds them in: the entries sorted by identifier, each a map of named fields in a fixed
// order. Used only inside the process (backup proofs); it holds the secrets in plain form, so the
// output is a SecretBuffer.
#pragma once

#include <span>
#include <vector>

#include "vk/auth/entry_records.hpp"
#include "vk/codec/msgpack.hpp"
#include "vk/memory/secret_buffer.hpp"

namespace vk::app {

using EntryRefs = std::vector<const vk::auth::StegoEntryV1*>;

// Stable sort by the identifier's bytes as unsigned values; a prefix sorts first.
void sort_entries_by_id(EntryRefs& entries);

[[nodiscard]] vk::codec::Result<vk::memory::SecretBuffer> encode_vault_entries(
    const EntryRefs& sorted_entries);

// Writes the key "tags" and the tag list.
void msgpack_write_tags_field(vk::codec::Writer& writer,
                              std::span<const vk::auth::SecretText> tags);

}  // namespace vk::app
