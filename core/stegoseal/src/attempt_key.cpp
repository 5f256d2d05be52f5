#include "vk/stegoseal/attempt_key.hpp"

#include <cstring>

#include "vk/codec/base64.hpp"
#include "vk/codec/json.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/crypto/ed25519.hpp"
#include "vk/stegoseal/pinned_keys.hpp"

namespace vk::stegoseal {

StegoSealAttemptKey derive_stegoseal_attempt_key(Key32View secret, Key32View carrier_handle) {
  // The message holds the secret: it lives in a locked buffer and is wiped when dropped.
  auto message = vk::memory::alloc_secret_buffer(kAttemptKeyLabel.size() + 64);
  std::memcpy(message.data(), kAttemptKeyLabel.data(), kAttemptKeyLabel.size());
  std::memcpy(message.data() + kAttemptKeyLabel.size(), secret.data(), 32);
  std::memcpy(message.data() + kAttemptKeyLabel.size() + 32, carrier_handle.data(), 32);
  StegoSealAttemptKey key;
  key.seed = vk::memory::alloc_secret_buffer(32);
  auto digest = crypto::blake3_hash(message.bytes());
  std::memcpy(key.seed.data(), digest.data(), 32);
  vk::memory::secure_zero(digest.data(), digest.size());
  key.verify_key =
      crypto::ed25519_public_key(std::span<const std::uint8_t, 32>(key.seed.data(), 32));
  return key;
}

Bytes32 derive_stegoseal_verify_key(Key32View secret, Key32View carrier_handle) {
  return derive_stegoseal_attempt_key(secret, carrier_handle).verify_key;
}

std::array<std::uint8_t, 64> sign_with_attempt_key(const StegoSealAttemptKey& key,
                                                   std::span<const std::uint8_t> message) {
  return crypto::ed25519_sign(std::span<const std::uint8_t, 32>(key.seed.data(), 32), message);
}

std::optional<std::string> device_key_fingerprint(std::string_view proof) {
  auto value = codec::json::parse(proof, codec::json::Options{128});
  if (!value || !value->is_object()) return std::nullopt;
  static constexpr codec::json::FieldSpec kFields[] = {
      {"device_pubkey_b64", codec::json::FieldType::Text}};
  auto fields = codec::json::read_fields(value->object, kFields);
  if (!fields) return std::nullopt;
  std::array<std::uint8_t, 65> point{};
  if (!codec::base64_decode_exact((*fields)[0].text, point) || point[0] != 0x04) {
    return std::nullopt;
  }
  return lower_hex(crypto::blake3_hash(point));
}

std::expected<DeviceBinding, DeviceBindingFailure> make_device_binding(
    std::string_view label, std::string_view binding_text,
    const vk::hardware::DeviceSigningEnvironment& environment) {
  const std::string challenge = tagged_blake3_hex(label, binding_text);
  auto proof = vk::hardware::sign_device_challenge(challenge, environment);
  if (!proof) {
    return std::unexpected(
        DeviceBindingFailure{DeviceBindingFailureKind::Sign, std::move(proof.error())});
  }
  auto fingerprint = device_key_fingerprint(*proof);
  if (!fingerprint) {
    return std::unexpected(DeviceBindingFailure{DeviceBindingFailureKind::Fingerprint, {}});
  }
  return DeviceBinding{std::move(*proof), std::move(*fingerprint)};
}

std::vector<std::uint8_t> attempt_message(Key32View carrier_handle, std::string_view attempt_id,
                                          Key32View open_verify_key, Key32View kill_verify_key) {
  std::vector<std::uint8_t> out;
  out.reserve(attempt_id.size() + 130);
  out.insert(out.end(), kAttemptMessageLabel.begin(), kAttemptMessageLabel.end());
  out.insert(out.end(), carrier_handle.begin(), carrier_handle.end());
  const auto n = static_cast<std::uint32_t>(attempt_id.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  out.insert(out.end(), attempt_id.begin(), attempt_id.end());
  out.insert(out.end(), open_verify_key.begin(), open_verify_key.end());
  out.insert(out.end(), kill_verify_key.begin(), kill_verify_key.end());
  return out;
}

}  // namespace vk::stegoseal
