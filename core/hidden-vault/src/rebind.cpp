#include "vk/hidden_vault/rebind.hpp"

#include <sys/stat.h>

#include "vk/base/try.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/crypto/hydra.hpp"
#include "vk/crypto/vault_recovery.hpp"

namespace vk::hidden_vault {
namespace {

using E = HiddenVaultError;

HvResult<std::unique_ptr<FileIo>> open_posix(const std::string& path) {
  auto f = PosixFileIo::open_read_write(path);
  if (!f) return std::unexpected(E::from_io(f.error()));
  return std::unique_ptr<FileIo>(std::move(*f));
}

HiddenVaultError recovery_failed() {
  return E::make(HiddenVaultErrorKind::RecoveryFailed);
}

// The credential, dropped with its secrets on every path.
struct HeldCredential {
  VaultRecoveryCredential credential;
  ~HeldCredential() { vk::crypto::drop_vault_recovery_secrets(credential); }
};

// The content key of one volume from its rescue-wrapped copies; nullopt when none opens.
std::optional<SecretBuffer> unwrap_rescue_copies(FileIo& file, std::uint64_t file_len,
                                                 ByteView recovery_key, std::uint8_t volume) {
  const std::uint64_t zone = key_zone_start(file_len);
  for (int i = 0; i < 3; ++i) {
    const std::uint64_t at = rescue_cek_offset(zone, volume, i);
    if (at > file_len || file_len - at < kWrappedCekLen) continue;
    auto wrapped = pread_exact_vec(file, at, kWrappedCekLen);
    if (!wrapped) continue;
    auto cek = unwrap_rescue_cek(*wrapped, recovery_key, volume);
    if (cek) return std::move(*cek);
  }
  return std::nullopt;
}

Digest& binding_digest(OpenContainer& c) {
  return c.v14 ? c.v14->header.hw_digest : c.legacy.header.hw_digest;
}

// Every accepted header slot gets the header again, with the current rescue fields.
HvResult<void> rewrite_legacy_headers(OpenContainer& c) {
  V13Header header = c.legacy.header;
  header.rescue = c.rescue;
  WriteSet set;
  for (const std::uint64_t slot : c.legacy.header_slots) {
    VK_TRY(add_write_range(set, slot, kSealedHeaderLen));
  }
  // One copy at a time, each synced before the next: copies at unaligned places can share a
  // sector, and a cut during one write then tears at most that copy.
  for (const std::uint64_t slot : c.legacy.header_slots) {
    auto sealed = seal_v13_header(header, c.volume_key->bytes(), c.legacy.header_aad);
    if (!sealed) return std::unexpected(sealed.error());
    VK_TRY(pwrite_within_ranges(*c.file, slot, *sealed, set));
    VK_TRY(sync_file(*c.file));
  }
  c.legacy.header = header;
  return {};
}

}  // namespace

HvResult<void> check_rescue_credential(const OpenContainer& c, ByteView packet,
                                       const VaultRecoveryCredential& credential) {
  const RescueFields& r = c.rescue;
  const bool known_mode =
      c.v14 ? r.recovery_mode != 0 : r.recovery_mode == 1 || r.recovery_mode == 2;
  if (!known_mode || r.recovery_blob.empty()) return std::unexpected(recovery_failed());
  auto blob = vk::crypto::parse_recovery_blob(r.recovery_blob);
  if (!blob) return std::unexpected(recovery_failed());
  auto entropy = vk::crypto::recover_vault_entropy(packet, credential, *blob);
  if (!entropy) return std::unexpected(recovery_failed());
  return {};
}

HvResult<void> rebind_container(OpenContainer& c, ByteView envelope_root,
                                ByteView volume_password_key, ByteView hardware_material,
                                bool copies_open) {
  if (c.content_key.empty() || c.volume_byte == kNoVolume) return std::unexpected(E::locked());
  if (!c.file || !c.file->is_open()) return std::unexpected(E::locked());
  if (!c.v14 && !c.volume_key) return std::unexpected(E::locked());
  const Digest digest = vk::crypto::blake3_hash(hardware_material);
  // Bound here already (a second rescue open of the same container): nothing to change.
  if (copies_open && vk::crypto::constant_time_eq(binding_digest(c), digest)) return {};

  auto contribution = derive_hw_contribution(hardware_material, volume_password_key);
  if (!contribution) return std::unexpected(contribution.error());
  const std::uint64_t zone = key_zone_start(c.file_len);
  WriteSet set;
  for (int i = 0; i < 3; ++i) {
    VK_TRY(add_write_range(set, wrapped_cek_offset(zone, c.volume_byte, i), kWrappedCekLen));
  }
  for (int i = 0; i < 3; ++i) {
    auto wrapped = wrap_cek_with_hardware_key(c.content_key.bytes(), envelope_root,
                                              contribution->bytes(), c.volume_byte);
    if (!wrapped) return std::unexpected(wrapped.error());
    VK_TRY(
        pwrite_within_ranges(*c.file, wrapped_cek_offset(zone, c.volume_byte, i), *wrapped, set));
  }
  VK_TRY(sync_file(*c.file));

  binding_digest(c) = digest;
  c.rescue.rescue_proven = 0;
  if (!c.v14) return rewrite_legacy_headers(c);
  if (c.volume) c.dirty = true;
  return flush_container(c);
}

HvResult<OpenContainer> rescue_open_file_with_entry(std::string path, const FileOpener& opener,
                                                    ByteView password, ByteView hardware_material,
                                                    const VaultRescueEntry& entry) {
  auto credential = copy_key_into_secret_buffer(entry);
  if (!credential) return std::unexpected(credential.error());
  const HeldCredential held{std::move(*credential)};
  auto recovery_key = vk::crypto::derive_vault_recovery_key(entry.packet, held.credential);
  if (!recovery_key) return std::unexpected(hidden_vault_error_from_crypto(recovery_key.error()));

  auto opening = open_for_password(opener, password);
  if (!opening) return std::unexpected(opening.error());
  auto& [file, file_len, outer_salt, hidden_salt, root] = *opening;

  for (const std::uint8_t volume : {kHiddenVolume, kOuterVolume}) {
    const SecretBuffer& password_key = volume == kHiddenVolume ? hidden_salt : outer_salt;
    bool copies_open = true;
    auto cek = derive_hw_header_key(*file, file_len, root.bytes(), password_key.bytes(),
                                    hardware_material, volume);
    if (!cek) {
      copies_open = false;
      cek = unwrap_rescue_copies(*file, file_len, recovery_key->bytes(), volume);
    }
    if (!cek) continue;

    std::optional<OpenContainer> container;
    if (volume == kOuterVolume) {
      auto v14 = open_v14_container(path, *file, file_len, cek->bytes(), password, opener);
      if (!v14) return std::unexpected(v14.error());
      if (*v14) container = std::move(**v14);
    }
    if (!container) {
      auto keys = read_hydra_key_blob(*file, file_len, root.bytes(), cek->bytes(), password,
                                      password_key.bytes());
      if (!keys) continue;
      auto volume_key = copy_bytes_into_secret_buffer(keys->wrap_key.bytes());
      if (!volume_key) return std::unexpected(volume_key.error());
      const std::string_view aad =
          volume == kHiddenVolume ? kHiddenHeaderAadV13 : kOuterHeaderAadV13;
      auto scan = scan_v13_header_slots(*file, file_len, volume_key->bytes(), aad);
      if (!scan) continue;
      // The volume is opened (which writes nothing) before anything is rewritten, so the header
      // generation written back to every slot is one whose metadata is known to open.
      auto legacy = open_v13_volume(std::move(path), std::move(file), file_len,
                                    std::move(*volume_key), std::move(*cek), volume, *scan);
      if (!legacy) return std::unexpected(legacy.error());
      container = std::move(*legacy);
    }
    VK_TRY(check_rescue_credential(*container, entry.packet, held.credential));
    VK_TRY(rebind_container(*container, root.bytes(), password_key.bytes(), hardware_material,
                            copies_open));
    return std::move(*container);
  }
  return std::unexpected(E::authentication_failed());
}

HvResult<OpenContainer> rescue_open_with_entry(const std::string& path, ByteView password,
                                               ByteView hardware_material,
                                               const VaultRescueEntry& entry) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(E::not_found(path));
  return rescue_open_file_with_entry(
      path, [&path] { return open_posix(path); }, password, hardware_material, entry);
}

}  // namespace vk::hidden_vault
