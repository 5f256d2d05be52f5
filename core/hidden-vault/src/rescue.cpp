#include "vk/hidden_vault/rescue.hpp"

#include "vk/base/try.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/crypto/hydra.hpp"
#include "vk/crypto/recovery_words.hpp"

namespace vk::hidden_vault {
namespace {

using E = HiddenVaultError;

constexpr std::string_view kRescueAad = "VORNAKITE_HYDRA_CEK_RESCUE_V9_2026";
constexpr std::string_view kRescueInfo = "vornakite.container.cek-wrap.rescue.v9";

Bytes with_byte(std::string_view text, std::uint8_t b) {
  Bytes out(text.begin(), text.end());
  out.push_back(b);
  return out;
}

HvResult<SecretBuffer> random_secret32() {
  auto out = vk::memory::alloc_secret_buffer_strict(32);
  if (!out) return std::unexpected(hidden_vault_error_from_memory(out.error()));
  if (int e = vk::crypto::fill_os_random(std::span<std::uint8_t>(out->data(), 32)); e != 0)
    return std::unexpected(hidden_vault_error_from_random(e));
  return std::move(*out);
}

bool has_rescue(const OpenContainer& c) {
  return c.rescue.recovery_mode != 0 && !c.rescue.recovery_blob.empty();
}

void mark_dirty(OpenContainer& c) {
  if (c.volume) c.dirty = true;
}

}  // namespace

RescueMaterial::~RescueMaterial() {
  drop_rescue_material(*this);
}

void drop_rescue_material(RescueMaterial& m) {
  vk::memory::secure_zero(m.rescue_packet.data(), m.rescue_packet.size());
  m.rescue_packet.clear();
  m.recovery_key = SecretBuffer();
  vk::memory::secure_zero(m.recovery_blob.data(), m.recovery_blob.size());
  m.recovery_blob.clear();
  m.content_key.reset();
  vk::memory::secure_zero(m.setup_salt.data(), m.setup_salt.size());
  m.recovery_mode = 0;
}

HvResult<SecretBuffer> derive_rescue_wrap_key(ByteView recovery_key, std::uint8_t volume_byte) {
  auto key = vk::crypto::hkdf_sha256(recovery_key, {}, with_byte(kRescueInfo, volume_byte), 32);
  if (!key)
    return std::unexpected(
        hidden_vault_error_from_crypto(key.error(), "cek rescue kek derivation: "));
  return std::move(*key);
}

HvResult<Bytes> wrap_rescue_cek(ByteView recovery_key, ByteView cek, std::uint8_t volume_byte) {
  auto kek = derive_rescue_wrap_key(recovery_key, volume_byte);
  if (!kek) return std::unexpected(kek.error());
  auto sealed =
      vk::crypto::chacha20poly1305_seal(kek->bytes(), cek, with_byte(kRescueAad, volume_byte));
  if (!sealed)
    return std::unexpected(hidden_vault_error_from_crypto(sealed.error(), "cek rescue wrap: "));
  return std::move(*sealed);
}

HvResult<SecretBuffer> unwrap_rescue_cek(ByteView wrapped, ByteView recovery_key,
                                         std::uint8_t volume_byte) {
  auto kek = derive_rescue_wrap_key(recovery_key, volume_byte);
  if (!kek) return std::unexpected(kek.error());
  auto plain =
      vk::crypto::chacha20poly1305_open(kek->bytes(), wrapped, with_byte(kRescueAad, volume_byte));
  if (!plain || plain->size() != 32) return std::unexpected(E::authentication_failed());
  return std::move(*plain);
}

HvResult<VaultRecoveryCredential> copy_key_into_secret_buffer(const VaultRescueEntry& entry) {
  auto copy = vk::memory::copy_secret_from_slice_strict(entry.secret);
  if (!copy) return std::unexpected(hidden_vault_error_from_memory(copy.error()));
  auto key = vk::crypto::validate_recovery_entropy(std::move(*copy));
  if (!key) return std::unexpected(hidden_vault_error_from_crypto(key.error()));
  return VaultRecoveryCredential::from_embedded_key(std::move(*key));
}

HvResult<RescueMaterial> build_rescue_material(const OpenContainer& c,
                                               const VaultRecoveryCredential& credential,
                                               const Argon2idParams& params) {
  if (!c.volume_key) return std::unexpected(E::locked());
  auto qr_seed = random_secret32();
  if (!qr_seed) return std::unexpected(qr_seed.error());
  auto setup_salt = random_secret32();
  if (!setup_salt) return std::unexpected(setup_salt.error());
  auto kdf_salt = random_secret32();
  if (!kdf_salt) return std::unexpected(kdf_salt.error());
  const bool words = !credential.is_password();
  SecretBuffer factor;
  if (words) {
    const auto& key = std::get<vk::crypto::EmbeddedRecoveryKey>(credential.value);
    auto copy = vk::memory::copy_secret_from_slice_strict(key.secret.bytes());
    if (!copy) return std::unexpected(hidden_vault_error_from_memory(copy.error()));
    factor = std::move(*copy);
  } else {
    auto derived = vk::crypto::argon2id_derive(std::get<SecretBuffer>(credential.value).bytes(),
                                               kdf_salt->bytes(), params);
    if (!derived) return std::unexpected(hidden_vault_error_from_crypto(derived.error()));
    factor = std::move(*derived);
  }
  auto recovery_key = vk::crypto::expand_vault_recovery_key(words, qr_seed->bytes(),
                                                            setup_salt->bytes(), factor.bytes());
  if (!recovery_key) return std::unexpected(hidden_vault_error_from_crypto(recovery_key.error()));
  auto key_copy = vk::memory::copy_secret_from_slice_strict(recovery_key->bytes());
  if (!key_copy) return std::unexpected(hidden_vault_error_from_memory(key_copy.error()));
  auto payload_key = vk::crypto::validate_recovery_entropy(std::move(*key_copy));
  if (!payload_key) return std::unexpected(hidden_vault_error_from_crypto(payload_key.error()));
  auto payload =
      vk::crypto::seal_recovery_payload(c.volume_key->bytes(), payload_key->secret.bytes());
  if (!payload) return std::unexpected(hidden_vault_error_from_crypto(payload.error()));
  auto packet = vk::crypto::wrap_vault_recovery_qr(words, qr_seed->bytes(), setup_salt->bytes(),
                                                   kdf_salt->bytes(), factor.bytes(), params);
  if (!packet) return std::unexpected(hidden_vault_error_from_crypto(packet.error()));

  RescueMaterial m;
  m.rescue_packet = std::move(*packet);
  m.recovery_key = std::move(*recovery_key);
  const auto n = static_cast<std::uint32_t>(payload->data.size());
  m.recovery_blob.push_back(payload->mode);
  for (int i = 0; i < 4; ++i) m.recovery_blob.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  m.recovery_blob.insert(m.recovery_blob.end(), payload->data.begin(), payload->data.end());
  if (!c.content_key.empty() && c.volume_byte != kNoVolume) {
    auto cek = vk::memory::copy_secret_from_slice_strict(c.content_key.bytes());
    if (!cek) return std::unexpected(hidden_vault_error_from_memory(cek.error()));
    m.content_key = std::move(*cek);
    m.volume = c.volume_byte;
  }
  std::copy(setup_salt->bytes().begin(), setup_salt->bytes().end(), m.setup_salt.begin());
  m.recovery_mode = words ? 2 : 1;
  vk::crypto::drop_vault_recovery_secrets(*payload_key);
  return m;
}

HvResult<void> commit_rescue_slot(OpenContainer& c, RescueMaterial material) {
  RescueMaterial m = std::move(material);  // wiped by its destructor on every path
  // The copies are replaced in two rounds around the metadata that names the rescue: copies 1
  // and 2 first, while copy 0 still holds the old wrap that the old metadata's rescue opens; then
  // the metadata; then copy 0. Cut anywhere, the rescue the metadata names opens some copy.
  const bool copies = m.content_key && m.volume != kNoVolume;
  std::uint64_t zone = 0;
  WriteSet set;
  const auto write_copies = [&](int first, int last) -> HvResult<void> {
    for (int i = first; i <= last; ++i) {
      auto wrapped = wrap_rescue_cek(m.recovery_key.bytes(), m.content_key->bytes(), m.volume);
      if (!wrapped) return std::unexpected(wrapped.error());
      if (auto r =
              pwrite_within_ranges(*c.file, rescue_cek_offset(zone, m.volume, i), *wrapped, set);
          !r)
        return r;
    }
    return sync_file(*c.file);
  };
  if (copies) {
    if (!c.file || !c.file->is_open()) return std::unexpected(E::locked());
    zone = key_zone_start(c.file_len);
    for (int i = 0; i < 3; ++i) {
      VK_TRY(add_write_range(set, rescue_cek_offset(zone, m.volume, i), kWrappedCekLen));
    }
    VK_TRY(write_copies(1, 2));
  }
  c.rescue.recovery_mode = m.recovery_mode;
  c.rescue.setup_salt = m.setup_salt;
  c.rescue.recovery_blob = std::move(m.recovery_blob);
  c.rescue.rescue_proven = 0;
  mark_dirty(c);
  VK_TRY(flush_container(c));
  if (!copies) return {};
  if (!c.file || !c.file->is_open()) return std::unexpected(E::locked());
  return write_copies(0, 0);
}

HvResult<bool> verify_rescue_slot(const OpenContainer& c, ByteView packet,
                                  const VaultRecoveryCredential& credential) {
  if (!c.volume_key) return std::unexpected(E::locked());
  if (!has_rescue(c)) return std::unexpected(E::make(HiddenVaultErrorKind::RecoveryFailed));
  auto blob = vk::crypto::parse_recovery_blob(c.rescue.recovery_blob);
  if (!blob) return std::unexpected(E::make(HiddenVaultErrorKind::RecoveryFailed));
  auto entropy = vk::crypto::recover_vault_entropy(packet, credential, *blob);
  if (!entropy) return false;
  if (!c.v14) {
    return entropy->size() == c.volume_key->size() &&
           vk::crypto::constant_time_eq(entropy->bytes(), c.volume_key->bytes());
  }
  auto recovery_key = vk::crypto::derive_vault_recovery_key(packet, credential);
  if (!recovery_key) return false;
  if (c.content_key.empty() || !c.file || !c.file->is_open()) return std::unexpected(E::locked());
  const std::uint64_t zone = key_zone_start(c.file_len);
  for (int i = 0; i < 3; ++i) {
    auto wrapped =
        pread_exact_vec(*c.file, rescue_cek_offset(zone, kOuterVolume, i), kWrappedCekLen);
    if (!wrapped) continue;
    auto cek = unwrap_rescue_cek(*wrapped, recovery_key->bytes(), kOuterVolume);
    if (!cek) continue;
    if (cek->size() == c.content_key.size() &&
        vk::crypto::constant_time_eq(cek->bytes(), c.content_key.bytes()))
      return true;
  }
  return false;
}

HvResult<bool> verify_rescue_secret(const OpenContainer& c, const VaultRescueEntry& entry) {
  auto credential = copy_key_into_secret_buffer(entry);
  if (!credential) return std::unexpected(credential.error());
  auto r = verify_rescue_slot(c, entry.packet, *credential);
  vk::crypto::drop_vault_recovery_secrets(*credential);
  return r;
}

HvResult<void> mark_rescue_proven(OpenContainer& c) {
  if (!has_rescue(c)) return std::unexpected(E::make(HiddenVaultErrorKind::RecoveryFailed));
  if (c.rescue.rescue_proven == 1) return {};
  c.rescue.rescue_proven = 1;
  mark_dirty(c);
  return flush_container(c);
}

}  // namespace vk::hidden_vault
