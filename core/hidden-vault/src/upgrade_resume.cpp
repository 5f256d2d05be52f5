// Resumption of a conversion that stopped between its committed stages, and the repair of the two
// locator copies.
#include <algorithm>

#include "vk/base/try.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/hidden_vault/testing.hpp"
#include "vk/hidden_vault/upgrade.hpp"

namespace vk::hidden_vault {
namespace {

using E = HiddenVaultError;
using Kind = ConversionResumeOutcome::Kind;

ConversionResumeOutcome resumed(Kind kind, std::optional<OpenContainer> c = std::nullopt) {
  ConversionResumeOutcome o;
  o.kind = kind;
  o.container = std::move(c);
  return o;
}

HvResult<SecretBuffer> encoding_without_upgrade(const VolumeData& v) {
  VolumeData probe;
  probe.info = v.info;
  probe.file_table = v.file_table;
  probe.root_id = v.root_id;
  return encode_volume_data(probe);
}

// Whether the legacy index still on disk describes the same tree as the format 14 metadata.
// nullopt: the comparison cannot be made (the conversion is then committed).
HvResult<std::optional<bool>> legacy_index_matches(OpenContainer& c, const UpgradeState& u) {
  if (!u.legacy_storage_key || !c.file || !c.file->is_open()) return std::optional<bool>();
  const V14Layout& l = c.v14->layout;
  // A legacy index never exceeds its half of the band; a longer length cannot be read as one.
  if (u.legacy_index_len == 0 || u.legacy_index_len > l.band / 2) return std::optional<bool>();
  const std::uint64_t at = l.region_start + (u.legacy_index_half & 1) * (l.band / 2);
  auto sealed = pread_exact_vec(*c.file, at, static_cast<std::size_t>(u.legacy_index_len));
  if (!sealed) return std::optional<bool>();
  const SecretBuffer key =
      vk::memory::copy_secret_from_slice(ByteView(u.legacy_storage_key->bytes));
  auto plain =
      vk::crypto::chacha20poly1305_open(key.bytes(), *sealed, volume_index_label(kOuterVolume));
  if (!plain) return std::optional<bool>();
  auto legacy = decode_volume_data(plain->bytes());
  if (!legacy) return std::optional<bool>();
  if (c.v14->generation != u.conversion_generation) return std::optional<bool>();
  auto mine = encoding_without_upgrade(*c.volume);
  if (!mine) return std::unexpected(mine.error());
  auto theirs = encoding_without_upgrade(*legacy);
  if (!theirs) return std::unexpected(theirs.error());
  return std::optional<bool>(
      mine->size() == theirs->size() &&
      std::equal(mine->bytes().begin(), mine->bytes().end(), theirs->bytes().begin()));
}

HvResult<ConversionResumeOutcome> resume(OpenContainer c, ByteView password,
                                         const FileOpener& opener) {
  if (!c.v14) return resumed(Kind::ResumeUnchanged, std::move(c));
  const std::optional<UpgradeState> record =
      c.volume ? c.volume->upgrade : std::optional<UpgradeState>();

  if (!record || (record->headers_wiped && !record->cleanup)) {
    if (!repair_locator_copies(c)) return resumed(Kind::ResumeFailed);
    return resumed(Kind::ResumeUnchanged, std::move(c));
  }

  if (record->headers_wiped) {
    if (!wipe_header_slots(c)) return resumed(Kind::ResumeFailed);
    auto migrated = migrate_headers_to_v14(c, std::nullopt, password, std::nullopt, std::nullopt);
    if (!migrated) return resumed(Kind::ResumeFailed);
    if (!repair_locator_copies(c)) return resumed(Kind::ResumeFailed);
    ConversionResumeOutcome o = resumed(Kind::ResumeFinished, std::move(c));
    o.camouflage_changed = *migrated;
    return o;
  }

  auto matches = legacy_index_matches(c, *record);
  if (!matches) return std::unexpected(matches.error());
  if (*matches && **matches) {
    if (!wipe_headers_and_commit(c)) return resumed(Kind::ResumeFailed);
    return resumed(Kind::ResumeHeadersWiped, std::move(c));
  }
  if (*matches && !**matches) {
    // The format 14 metadata does not describe the legacy volume: go back to the legacy format.
    if (c.content_key.empty()) return std::unexpected(E::locked());
    auto cek = copy_bytes_into_secret_buffer(c.content_key.bytes());
    if (!cek) return std::unexpected(cek.error());
    auto legacy = open_container_for_upgrade(c.path, password, std::move(*cek), opener);
    if (!legacy) return resumed(Kind::ResumeRollbackFailed, std::move(c));
    std::unique_ptr<FileIo> file = std::move(c.file);
    const std::uint64_t file_len = c.file_len;
    const V14Layout layout = c.v14->layout;
    drop_container(std::move(c));
    if (!file || !file->is_open()) return std::unexpected(E::locked());
    auto pieces = collect_region_iovecs(file_len, layout, record->legacy_index_half,
                                        record->legacy_index_len);
    auto written = write_pieces_and_sync(*file, pieces);
    file->close();
    if (!written) return resumed(Kind::ResumeFailed);
    return resumed(Kind::ResumeRolledBack, std::move(*legacy));
  }

  // No comparison possible: the conversion is committed.
  if (!wipe_header_slots(c)) return resumed(Kind::ResumeFailed);
  if (c.volume && c.volume->upgrade) {
    c.volume->upgrade->headers_wiped = true;
    c.dirty = true;
    if (!commit_v14_metadata(c)) return resumed(Kind::ResumeFailed);
  }
  return resumed(Kind::ResumeHeadersWiped, std::move(c));
}

}  // namespace

HvResult<void> repair_locator_copies(OpenContainer& c) {
  if (!c.file || !c.file->is_open() || c.content_key.empty() || !c.v14)
    return std::unexpected(E::locked());
  auto keys = derive_v14_keys(c.content_key.bytes());
  if (!keys) return std::unexpected(keys.error());
  const std::uint64_t w = key_zone_start(c.file_len);
  const auto right = [&](std::uint64_t at) {
    auto sealed = pread_exact_vec(*c.file, at, kSealedLocatorLen);
    if (!sealed) return false;
    auto opened = open_v14_locator(*sealed, keys->locator_key.bytes(), c.file_len);
    return opened && *opened && **opened == c.v14->locator;
  };
  std::optional<std::uint64_t> wrong;
  if (!right(w + kLocatorOffsets[0])) {
    wrong = w + kLocatorOffsets[0];
  } else if (!right(w + kLocatorOffsets[1])) {
    wrong = w + kLocatorOffsets[1];
  }
  if (!wrong) return {};
  auto sealed = seal_v14_locator(c.v14->locator, keys->locator_key.bytes());
  if (!sealed) return std::unexpected(sealed.error());
  WriteSet set;
  VK_TRY(add_write_range(set, *wrong, kSealedLocatorLen));
  VK_TRY(pwrite_within_ranges(*c.file, *wrong, *sealed, set));
  return sync_file(*c.file);
}

HvResult<ConversionResumeOutcome> resume_container_conversion(OpenContainer container,
                                                              SecretBuffer password,
                                                              std::unique_ptr<FileIo> upgrade_lock,
                                                              const FileOpener& opener) {
  auto result = resume(std::move(container), password.bytes(), opener);
  if (upgrade_lock) {
    (void)upgrade_lock->unlock();
    upgrade_lock->close();
  }
  password = SecretBuffer();
  return result;
}

}  // namespace vk::hidden_vault
