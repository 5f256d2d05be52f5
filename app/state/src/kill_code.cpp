#include "vk/app/kill_code.hpp"

#include <mutex>

#include "vk/crypto/crypto.hpp"
#include "vk/memory/secret_buffer.hpp"

namespace vk::app {
namespace {

// The process's key, drawn on first use; a failed draw is tried again next time.
std::expected<std::span<const std::uint8_t>, AppError> process_key() {
  static std::mutex mutex;
  static std::optional<SecretBuffer> key;
  std::lock_guard lock(mutex);
  if (!key) {
    SecretBuffer fresh = vk::memory::alloc_secret_buffer(32);
    if (vk::crypto::fill_os_random(std::span<std::uint8_t>(fresh.data(), fresh.size())) != 0) {
      return std::unexpected(AppError::internal("Secure random generation failed."));
    }
    key.emplace(std::move(fresh));
  }
  return key->bytes();
}

}  // namespace

std::expected<Digest32, AppError> kill_code_digest(std::span<const std::uint8_t> code) {
  auto key = process_key();
  if (!key) return std::unexpected(std::move(key.error()));
  auto digest = vk::crypto::blake3_keyed_hash(*key, code);
  if (!digest) return std::unexpected(AppError::internal("Kill code digest failed"));
  return *digest;
}

std::expected<void, AppError> store_kill_code(AppState& state,
                                              std::optional<std::span<const std::uint8_t>> code) {
  std::optional<Digest32> digest;
  if (code) {
    auto made = kill_code_digest(*code);
    if (!made) return std::unexpected(std::move(made.error()));
    digest = *made;
  }
  auto held = lock_digest_member(state.kill_code_hash);
  if (!held) return std::unexpected(std::move(held.error()));
  **held = digest;
  return {};
}

std::expected<bool, AppError> kill_code_matches(AppState& state,
                                                std::span<const std::uint8_t> typed) {
  auto digest = kill_code_digest(typed);
  if (!digest) return std::unexpected(std::move(digest.error()));
  auto held = lock_digest_member(state.kill_code_hash);
  if (!held) return std::unexpected(std::move(held.error()));
  const Digest32 stored = (*held)->value_or(Digest32{});
  const bool present = (*held)->has_value();
  const bool equal = constant_time_equal(*digest, stored);
  vk::memory::secure_zero(digest->data(), digest->size());
  return present && equal;
}

}  // namespace vk::app
