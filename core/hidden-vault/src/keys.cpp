#include "vk/hidden_vault/keys.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include "vk/hardware/binding_seed.hpp"
#include "vk/hidden_vault/testing.hpp"

namespace vk::hidden_vault {
namespace {

using vk::crypto::as_bytes;

Bytes label_with_byte(std::string_view label, std::uint8_t volume_byte) {
  Bytes out(label.begin(), label.end());
  out.push_back(volume_byte);
  return out;
}

#if defined(VORNAKITE_TEST_HOOKS)
std::mutex g_hook_mutex;
std::optional<Argon2idParams> g_argon2_override;
testing::FailPointHandler g_fail_point_handler;
#endif

}  // namespace

#if defined(VORNAKITE_TEST_HOOKS)
namespace testing {
void set_argon2_override(std::optional<Argon2idParams> params) {
  std::lock_guard lock(g_hook_mutex);
  g_argon2_override = params;
}
std::optional<Argon2idParams> argon2_override() {
  std::lock_guard lock(g_hook_mutex);
  return g_argon2_override;
}
Argon2idParams cheap_argon2() {
  return {32, 16, 1, 1};
}
void set_fail_point_handler(FailPointHandler handler) {
  std::lock_guard lock(g_hook_mutex);
  g_fail_point_handler = std::move(handler);
}
std::optional<HiddenVaultError> hit_fail_point(std::string_view name) {
  FailPointHandler handler;
  {
    std::lock_guard lock(g_hook_mutex);
    handler = g_fail_point_handler;
  }
  if (!handler) return std::nullopt;
  return handler(name);
}
}  // namespace testing
#endif

Argon2idParams kdf_level_params(std::uint8_t level) {
  switch (level) {
    case 1:
      return {32, 19456, 8, 2};
    case 2:
      return {32, 32768, 6, 4};
    case 3:
      return {32, 65536, 4, 4};
    case 4:
      return {32, 262144, 4, 4};
    case 5:
      return {32, 1048576, 8, 4};
    default:
      return {32, 65536, 4, 4};
  }
}

Argon2idParams raise_v14_params(const Argon2idParams& p) {
  return {32, std::max<std::uint32_t>(p.memory_kib, 524288),
          std::max<std::uint32_t>(p.iterations, 12), std::max<std::uint32_t>(p.parallelism, 4)};
}

Argon2idParams container_argon2_params(const Argon2idParams& params) {
#if defined(VORNAKITE_TEST_HOOKS)
  if (auto o = testing::argon2_override()) {
    Argon2idParams lowered = *o;
    lowered.output_length = params.output_length;
    return lowered;
  }
#endif
  return params;
}

Argon2idParams envelope_root_params() {
  return container_argon2_params({32, 524288, 12, 4});
}

Bytes hydra_key_enc_v14_label(std::uint8_t v) {
  return label_with_byte("VORNAKITE_HYDRA_KEY_ENC_V14", v);
}
Bytes volume_index_label(std::uint8_t v) {
  return label_with_byte("VORNAKITE_VOLUME_INDEX_V1", v);
}
Bytes cek_hw_aad(std::uint8_t v) {
  return label_with_byte("VORNAKITE_HYDRA_CEK_HW_V9_2026", v);
}
std::string_view salt_text(std::uint8_t v) {
  return v == kHiddenVolume ? kHiddenSaltText : kOuterSaltText;
}

SecretBuffer derive_volume_salt(ByteView password, std::uint8_t volume_byte) {
  vk::crypto::Blake3Hasher h;
  h.update(password);
  h.update(as_bytes(salt_text(volume_byte)));
  auto digest = h.finalize();
  SecretBuffer out = vk::memory::copy_secret_from_slice(std::span<const std::uint8_t>(digest));
  vk::memory::secure_zero(digest.data(), digest.size());
  return out;
}

HvResult<SecretBuffer> derive_password_key(ByteView password, ByteView salt,
                                           const Argon2idParams& params) {
  auto key = vk::crypto::argon2id_derive(password, salt, params);
  if (!key) return std::unexpected(hidden_vault_error_from_crypto(key.error()));
  return std::move(*key);
}

HvResult<SecretBuffer> derive_hydra_envelope_root(ByteView password) {
  vk::crypto::Blake3Hasher h;
  h.update(password);
  h.update(as_bytes(kEnvelopeSaltText));
  auto salt = h.finalize();
  auto key = vk::crypto::argon2id_derive(password, salt, envelope_root_params());
  vk::memory::secure_zero(salt.data(), salt.size());
  if (!key)
    return std::unexpected(
        hidden_vault_error_from_crypto(key.error(), "hydra envelope root derivation: "));
  return std::move(*key);
}

HvResult<SecretBuffer> derive_hw_contribution(ByteView hardware_material, ByteView volume_salt) {
  auto key = vk::crypto::hkdf_sha256(hardware_material, volume_salt,
                                     as_bytes("vornakite.container.hw-contrib.v9"), 32);
  if (!key)
    return std::unexpected(hidden_vault_error_from_crypto(key.error(), "hw contrib derivation: "));
  return std::move(*key);
}

HvResult<SecretBuffer> generate_content_key() {
  auto key = vk::crypto::generate_random_secret(32);
  if (!key) return std::unexpected(hidden_vault_error_from_crypto(key.error(), "cek generation: "));
  return std::move(*key);
}

HvResult<SecretBuffer> derive_cek_hw_wrap_key(ByteView key_material, ByteView salt,
                                              std::uint8_t volume_byte) {
  const Bytes info = label_with_byte("vornakite.container.cek-wrap.hw.v9", volume_byte);
  auto key = vk::crypto::hkdf_sha256(key_material, salt, info, 32);
  if (!key)
    return std::unexpected(hidden_vault_error_from_crypto(key.error(), "cek hw kek derivation: "));
  return std::move(*key);
}

HvResult<Bytes> wrap_cek_with_hardware_key(ByteView cek, ByteView envelope_root,
                                           ByteView hw_contribution, std::uint8_t volume_byte) {
  auto kek = derive_cek_hw_wrap_key(envelope_root, hw_contribution, volume_byte);
  if (!kek) return std::unexpected(kek.error());
  auto sealed = vk::crypto::chacha20poly1305_seal(kek->bytes(), cek, cek_hw_aad(volume_byte));
  if (!sealed)
    return std::unexpected(hidden_vault_error_from_crypto(sealed.error(), "cek hw wrap: "));
  return std::move(*sealed);
}

HvResult<SecretBuffer> unwrap_hardware_cek(ByteView wrapped, ByteView envelope_root,
                                           ByteView hw_contribution, std::uint8_t volume_byte) {
  auto kek = derive_cek_hw_wrap_key(envelope_root, hw_contribution, volume_byte);
  if (!kek) return std::unexpected(kek.error());
  auto plain = vk::crypto::chacha20poly1305_open(kek->bytes(), wrapped, cek_hw_aad(volume_byte));
  if (!plain || plain->size() != 32)
    return std::unexpected(HiddenVaultError::authentication_failed());
  return std::move(*plain);
}

HvResult<V14Keys> derive_v14_keys(ByteView cek) {
  const auto expand = [&](const Bytes& info) -> HvResult<SecretBuffer> {
    auto key = vk::crypto::hkdf_sha256(cek, {}, info, 32);
    if (!key) return std::unexpected(hidden_vault_error_from_crypto(key.error()));
    return std::move(*key);
  };
  const std::string_view locator = "vornakite.container.locator.v14";
  const std::string_view vk_salt = "vornakite.container.vk-salt.v14";
  auto l = expand(Bytes(locator.begin(), locator.end()));
  if (!l) return std::unexpected(l.error());
  auto b = expand(label_with_byte("vornakite.container.blob.v14", 0));
  if (!b) return std::unexpected(b.error());
  auto s = expand(Bytes(vk_salt.begin(), vk_salt.end()));
  if (!s) return std::unexpected(s.error());
  return V14Keys{std::move(*l), std::move(*b), std::move(*s)};
}

HvResult<SecretBuffer> derive_v14_volume_key(ByteView password_key, ByteView vk_salt) {
  auto key = vk::crypto::hkdf_sha256(password_key, vk_salt,
                                     label_with_byte("vornakite.container.volume-key.v14", 0), 32);
  if (!key) return std::unexpected(hidden_vault_error_from_crypto(key.error()));
  return std::move(*key);
}

namespace {
SecretBuffer storage_key(std::string_view label, ByteView key, std::uint8_t volume_byte) {
  vk::crypto::Blake3Hasher h;
  h.update(as_bytes(label));
  h.update(key);
  h.update(ByteView(&volume_byte, 1));
  auto digest = h.finalize();
  SecretBuffer out = vk::memory::copy_secret_from_slice(std::span<const std::uint8_t>(digest));
  vk::memory::secure_zero(digest.data(), digest.size());
  return out;
}
}  // namespace

HvResult<SecretBuffer> derive_volume_storage_key_v2(ByteView volume_key, std::uint8_t volume_byte) {
  return storage_key("VORNAKITE_VOLUME_STORAGE_KEY_V2", volume_key, volume_byte);
}

HvResult<SecretBuffer> derive_volume_storage_key_v1(ByteView password_key,
                                                    std::uint8_t volume_byte) {
  return storage_key("VORNAKITE_VOLUME_STORAGE_KEY_V1", password_key, volume_byte);
}

HvResult<std::uint64_t> random_below(std::uint64_t bound) {
  std::uint8_t raw[8];
  if (int e = vk::crypto::fill_os_random(raw); e != 0) {
    return std::unexpected(hidden_vault_error_from_random(e));
  }
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | raw[i];
  return bound == 0 ? 0 : v % bound;
}

HvResult<SecretBuffer> load_container_hw_seed() {
  auto seed = vk::hardware::get_hardware_binding_seed();
  if (!seed) return std::unexpected(HiddenVaultError::hardware_binding_failed());
  return std::move(*seed);
}

}  // namespace vk::hidden_vault
