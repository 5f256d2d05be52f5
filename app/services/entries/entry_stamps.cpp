#include "services/entries/entry_stamps.hpp"

#include <cstdint>
#include <span>

#include "services/entries/entry_model.hpp"
#include "vk/codec/text_formats.hpp"
#include "vk/crypto/crypto.hpp"

namespace vk::app {

std::string entry_timestamp_now() {
  const auto now = entry_clock_now();
  return vk::codec::format_rfc3339_utc(now.unix_seconds, now.nanos);
}

std::expected<vk::vault::Uuid, AppError> new_entry_uuid() {
  auto random = vk::crypto::generate_random_secret(16);
  if (!random) return std::unexpected(AppError::crypto("UUID randomness unavailable"));
  return vk::codec::make_uuid_v4(std::span<const std::uint8_t, 16>(random->data(), 16));
}

}  // namespace vk::app
