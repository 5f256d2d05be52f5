#include "vk/app/kdf_check.hpp"

namespace vk::app {

std::expected<bool, AppError> kdf_hash_equals(const vk::crypto::Argon2idParams& params,
                                              std::span<const std::uint8_t> salt,
                                              std::span<const std::uint8_t> expected_hash,
                                              std::string_view secret) {
  vk::crypto::Argon2idParams p = params;
  p.output_length = 32;
  const std::span<const std::uint8_t> password(
      reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size());
  auto derived = vk::crypto::argon2id_derive(password, salt, p);
  if (!derived) return std::unexpected(AppError::internal("KDF failed"));
  return expected_hash.size() == 32 && vk::crypto::constant_time_eq(derived->bytes(), expected_hash);
}

std::expected<bool, AppError> kdf_hash_equals(
    const vk::crypto::Argon2idParams& params, std::span<const std::uint8_t> salt,
    std::span<const std::uint8_t> expected_hash,
    std::optional<std::span<const std::uint8_t>> second_hash, std::string_view secret) {
  vk::crypto::Argon2idParams p = params;
  p.output_length = 32;
  const std::span<const std::uint8_t> password(
      reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size());
  auto derived = vk::crypto::argon2id_derive(password, salt, p);
  if (!derived) return std::unexpected(AppError::internal("KDF failed"));
  const bool first = expected_hash.size() == 32 &&
                     vk::crypto::constant_time_eq(derived->bytes(), expected_hash);
  bool second = false;
  if (second_hash) {
    second = second_hash->size() == 32 && vk::crypto::constant_time_eq(derived->bytes(), *second_hash);
  }
  return first | second;
}

}  // namespace vk::app
