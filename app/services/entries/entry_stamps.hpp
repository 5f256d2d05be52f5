// What a new entry is stamped with: its time stamp and its identifier.
#pragma once

#include <expected>
#include <string>

#include "vk/app/app_error.hpp"
#include "vk/vault/records.hpp"

namespace vk::app {

// The entry time stamp: RFC 3339 UTC with "+00:00".
[[nodiscard]] std::string entry_timestamp_now();
// A fresh version 4 UUID in its 16 bytes.
[[nodiscard]] std::expected<vk::vault::Uuid, AppError> new_entry_uuid();

}  // namespace vk::app
