// The two finishing stages of a conversion (the legacy header wipe and the header migration), the
// restore of disturbed camouflage bytes, and the legacy-only open the roll-back needs.
#include <algorithm>

#include "vk/base/try.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/crypto/hydra.hpp"
#include "vk/hidden_vault/testing.hpp"
#include "vk/hidden_vault/upgrade.hpp"

namespace vk::hidden_vault {
namespace {

using E = HiddenVaultError;
constexpr std::uint64_t kPage = 4096;

HvResult<void> add_checked(WriteSet& set, std::uint64_t start, std::uint64_t len) {
  if (start > UINT64_MAX - len) return std::unexpected(E::corrupted("write_set_overflow"));
  return add_write_range(set, start, len);
}

HvResult<void> write_random(FileIo& file, std::uint64_t at, std::uint64_t len,
                            const WriteSet& set) {
  auto bytes = random_byte_vec(static_cast<std::size_t>(len));
  if (!bytes) return std::unexpected(bytes.error());
  return pwrite_within_ranges(file, at, *bytes, set);
}

// The legacy places a record lists all lie below the key area (the conversion checked them so); a
// record listing anything else would steer random overwrites into live structures or past the
// file's end, so it is refused before any write.
HvResult<void> check_cleanup_ranges(const Cleanup& cl, std::uint64_t file_len) {
  const std::uint64_t w = key_zone_start(file_len);
  const auto inside = [w](std::uint64_t at, std::uint64_t len) {
    return at <= UINT64_MAX - len && at + len <= w;
  };
  for (auto s : cl.header_slots)
    if (!inside(s, kSealedHeaderLen)) return std::unexpected(E::corrupted("cleanup_range"));
  for (auto s : cl.candidate_slots)
    if (!inside(s, kSealedHeaderLen)) return std::unexpected(E::corrupted("cleanup_range"));
  for (const auto& [p, n] : cl.key_blobs)
    if (!inside(p, std::uint64_t{n} + 4)) return std::unexpected(E::corrupted("cleanup_range"));
  return {};
}

std::optional<SecretBuffer> open_v14_key_blob(ByteView sealed, ByteView blob_key) {
  auto plain =
      vk::crypto::chacha20poly1305_open(blob_key, sealed, hydra_key_enc_v14_label(kOuterVolume));
  if (!plain) return std::nullopt;
  return std::move(*plain);
}

bool place_in_bounds(std::uint64_t place, std::uint64_t len, std::uint64_t file_len) {
  return place != 0 && place <= UINT64_MAX - len && place + len <= file_len;
}

// The first locator blob place whose bytes open as the new blob: its sealed bytes.
std::optional<Bytes> read_v14_key_blob(OpenContainer& c, ByteView blob_key) {
  const V14Locator& loc = c.v14->locator;
  if (loc.blob_len == 0) return std::nullopt;
  for (std::uint64_t place : {loc.blob_a, loc.blob_b}) {
    if (!place_in_bounds(place, loc.blob_len, c.file_len)) continue;
    auto sealed = pread_exact_vec(*c.file, place, loc.blob_len);
    if (!sealed) continue;
    if (open_v14_key_blob(*sealed, blob_key)) return std::move(*sealed);
  }
  return std::nullopt;
}

// Builds the new blob again from a legacy blob still on disk and the password.
std::optional<Bytes> rederive_v14_key_blob(OpenContainer& c, ByteView password, ByteView blob_key) {
  const V14Locator& loc = c.v14->locator;
  const SecretBuffer volume_salt = derive_volume_salt(password, kOuterVolume);
  for (const auto& [p, n] : c.volume->upgrade->cleanup->key_blobs) {
    if (!place_in_bounds(p + 4, n, c.file_len)) continue;
    auto sealed = pread_exact_vec(*c.file, p + 4, n);
    if (!sealed) continue;
    auto plain = open_hydra_key_envelope_v3(*sealed, c.content_key.bytes());
    if (!plain) continue;
    auto blob = vk::crypto::parse_hydra_key_blob(plain->bytes());
    if (!blob) continue;
    auto pair = vk::crypto::open_hydra_secret_keys(*blob, password, volume_salt.bytes());
    if (!pair) continue;
    auto a = derive_password_key(password, loc.salt, loc.params);
    if (!a) continue;
    pair->wrap_key = std::move(*a);
    auto resealed = vk::crypto::seal_hydra_secret_keys(*pair, loc.params);
    if (!resealed) continue;
    const Bytes stored = vk::crypto::write_hydra_key_blob(*resealed);
    auto out =
        vk::crypto::chacha20poly1305_seal(blob_key, stored, hydra_key_enc_v14_label(kOuterVolume));
    if (!out) continue;
    if (out->size() != loc.blob_len) return std::nullopt;
    return std::move(*out);
  }
  return std::nullopt;
}

std::vector<ByteRange> protected_ranges(const OpenContainer& c, std::uint64_t signature_len) {
  const Cleanup& cl = *c.volume->upgrade->cleanup;
  std::vector<ByteRange> out;
  out.push_back({0, signature_len});
  for (auto s : cl.header_slots) out.push_back({s, s + kSealedHeaderLen});
  for (auto s : cl.candidate_slots) out.push_back({s, s + kSealedHeaderLen});
  for (const auto& [p, n] : cl.key_blobs) out.push_back({p, p + 4 + n});
  const std::uint64_t w = key_zone_start(c.file_len);
  for (std::uint64_t rel : kLocatorOffsets) out.push_back({w + rel, w + rel + kSealedLocatorLen});
  for (const auto& r : v14_layout_regions(c.v14->layout)) out.push_back({r.start, r.end});
  return out;
}

}  // namespace

std::vector<ByteRange> v14_spare_ranges(const V14Layout& l) {
  std::vector<ByteRange> out = {
      {l.s0 + kPage, l.s0 + 2 * kPage},
      {l.s1 + kPage, l.s1 + 2 * kPage},
      {l.s2 + kPage, l.s2 + 2 * kPage},
  };
  if (l.h1 + l.area_len < l.s2) out.push_back({l.h1 + l.area_len, l.s2});
  return out;
}

std::vector<NamedRegion> v14_layout_regions(const V14Layout& l) {
  std::vector<NamedRegion> out = {
      {"H0", l.h0, l.h0 + l.area_len}, {"H1", l.h1, l.h1 + l.area_len}, {"S0", l.s0, l.s0 + kPage},
      {"S1", l.s1, l.s1 + kPage},      {"S2", l.s2, l.s2 + kPage},
  };
  for (const auto& r : v14_spare_ranges(l)) out.push_back({"spare", r.start, r.end});
  return out;
}

HvResult<void> wipe_header_slots(OpenContainer& c) {
  if (!c.volume || !c.volume->upgrade || !c.volume->upgrade->cleanup)
    return std::unexpected(E::locked());
  if (!c.file || !c.file->is_open()) return std::unexpected(E::locked());
  VK_TRY(check_cleanup_ranges(*c.volume->upgrade->cleanup, c.file_len));
  const auto& slots = c.volume->upgrade->cleanup->header_slots;
  WriteSet set;
  for (auto s : slots) {
    VK_TRY(add_checked(set, s, kSealedHeaderLen));
  }
  for (auto s : slots) {
    VK_TRY(write_random(*c.file, s, kSealedHeaderLen, set));
  }
  return sync_file(*c.file);
}

HvResult<void> wipe_headers_and_commit(OpenContainer& c) {
  VK_TRY(wipe_header_slots(c));
  VK_HV_FAIL_POINT("finish:headers-wiped");
  if (!c.volume || !c.volume->upgrade) return std::unexpected(E::locked());
  c.volume->upgrade->headers_wiped = true;
  c.dirty = true;
  return commit_v14_metadata(c);
}

HvResult<bool> restore_outside_ranges(FileIo& file, std::uint64_t offset, ByteView saved,
                                      const std::vector<ByteRange>& protected_ranges) {
  auto now = pread_exact_vec(file, offset, saved.size());
  if (!now) return std::unexpected(now.error());
  const auto is_protected = [&](std::uint64_t pos) {
    return std::any_of(protected_ranges.begin(), protected_ranges.end(),
                       [pos](const ByteRange& r) { return pos >= r.start && pos < r.end; });
  };
  std::vector<ByteRange> runs;
  for (std::size_t i = 0; i < saved.size(); ++i) {
    if ((*now)[i] == saved[i]) continue;
    const std::uint64_t pos = offset + i;
    if (is_protected(pos)) continue;
    if (!runs.empty() && runs.back().end == pos) {
      runs.back().end = pos + 1;
    } else {
      runs.push_back({pos, pos + 1});
    }
  }
  if (runs.empty()) return false;
  WriteSet set;
  for (const auto& r : runs) {
    VK_TRY(add_write_range(set, r.start, r.end - r.start));
  }
  for (const auto& r : runs) {
    const auto from = static_cast<std::size_t>(r.start - offset);
    VK_TRY(pwrite_within_ranges(
        file, r.start, saved.subspan(from, static_cast<std::size_t>(r.end - r.start)), set));
  }
  VK_TRY(sync_file(file));
  return true;
}

HvResult<bool> migrate_headers_to_v14(OpenContainer& c, std::optional<Bytes> sealed_blob,
                                      std::optional<ByteView> password,
                                      std::optional<ByteView> head_image,
                                      std::optional<ByteView> tail_image) {
  if (!c.volume || !c.volume->upgrade || !c.volume->upgrade->cleanup) return false;
  if (!c.v14 || !c.file || !c.file->is_open() || c.content_key.empty())
    return std::unexpected(E::locked());
  VK_HV_FAIL_POINT("finish:migrate-start");
  auto keys = derive_v14_keys(c.content_key.bytes());
  if (!keys) return std::unexpected(keys.error());
  const ByteView blob_key = keys->blob_key.bytes();
  // A copy: the commit at the end replaces the record this refers to.
  const Cleanup cl = *c.volume->upgrade->cleanup;
  const V14Locator loc = c.v14->locator;
  const auto spares = v14_spare_ranges(c.v14->layout);
  VK_TRY(check_cleanup_ranges(cl, c.file_len));

  WriteSet set;
  for (auto s : cl.candidate_slots) {
    VK_TRY(add_checked(set, s, kSealedHeaderLen));
  }
  for (const auto& [p, n] : cl.key_blobs) {
    VK_TRY(add_checked(set, p, std::uint64_t{n} + 4));
  }
  for (const auto& r : spares) {
    VK_TRY(add_write_range(set, r.start, r.end - r.start));
  }

  for (auto s : cl.candidate_slots) {
    VK_TRY(write_random(*c.file, s, kSealedHeaderLen, set));
  }
  VK_TRY(sync_file(*c.file));

  std::optional<SecretBuffer> plain_blob;
  std::optional<Bytes> source = std::move(sealed_blob);
  if (!source) source = read_v14_key_blob(c, blob_key);
  if (!source && password) source = rederive_v14_key_blob(c, *password, blob_key);
  if (source) plain_blob = open_v14_key_blob(*source, blob_key);

  for (const auto& [p, n] : cl.key_blobs) {
    const bool is_place = loc.blob_len != 0 && (p + 4 == loc.blob_a || p + 4 == loc.blob_b);
    if (is_place && place_in_bounds(p + 4, loc.blob_len, c.file_len)) {
      auto there = pread_exact_vec(*c.file, p + 4, loc.blob_len);
      if (there && open_v14_key_blob(*there, blob_key)) continue;  // already the new blob
    }
    auto bytes = random_byte_vec(std::size_t{n} + 4);
    if (!bytes) return std::unexpected(bytes.error());
    if (plain_blob && is_place) {
      auto fresh = vk::crypto::chacha20poly1305_seal(blob_key, plain_blob->bytes(),
                                                     hydra_key_enc_v14_label(kOuterVolume));
      if (!fresh) return std::unexpected(hidden_vault_error_from_crypto(fresh.error()));
      if (fresh->size() <= n) std::copy(fresh->begin(), fresh->end(), bytes->begin() + 4);
    }
    VK_TRY(pwrite_within_ranges(*c.file, p, *bytes, set));
    VK_TRY(sync_file(*c.file));
  }
  VK_HV_FAIL_POINT("finish:blobs-written");

  for (const auto& r : spares) {
    VK_TRY(write_random(*c.file, r.start, r.end - r.start, set));
    VK_TRY(sync_file(*c.file));
  }

  bool changed = false;
  std::uint64_t signature_len = 0;
  if (cl.camouflage_code >= 1 && cl.camouflage_code <= 5) {
    const Bytes sig = camouflage_signature(static_cast<std::uint8_t>(cl.camouflage_code - 1));
    signature_len = sig.size();
    auto now = pread_exact_vec(*c.file, 0, sig.size());
    if (!now) return std::unexpected(now.error());
    if (*now != sig) {
      WriteSet head;
      VK_TRY(add_write_range(head, 0, sig.size()));
      VK_TRY(pwrite_within_ranges(*c.file, 0, sig, head));
      VK_TRY(sync_file(*c.file));
      changed = true;
    }
  }

  if (head_image && tail_image) {
    const auto guard = protected_ranges(c, signature_len);
    auto head = restore_outside_ranges(*c.file, 0, *head_image, guard);
    if (!head) return std::unexpected(head.error());
    if (tail_image->size() > c.file_len) return std::unexpected(E::corrupted("tail_image"));
    auto tail =
        restore_outside_ranges(*c.file, c.file_len - tail_image->size(), *tail_image, guard);
    if (!tail) return std::unexpected(tail.error());
    changed = changed || *head || *tail;
  }

  if (!c.volume->upgrade) return std::unexpected(E::locked());
  c.volume->upgrade->cleanup.reset();
  c.dirty = true;
  VK_TRY(commit_v14_metadata(c));
  return changed;
}

HvResult<OpenContainer> open_container_for_upgrade(const std::string& path, ByteView password,
                                                   SecretBuffer content_key,
                                                   const FileOpener& opener) {
  const SecretBuffer cek = std::move(content_key);  // released (wiped) on every path
  std::unique_ptr<FileIo> file;
  if (opener) {
    auto f = opener();
    if (!f) return std::unexpected(f.error());
    file = std::move(*f);
  } else {
    auto f = PosixFileIo::open_read_write(path);
    if (!f) return std::unexpected(E::from_io(f.error()));
    file = std::move(*f);
  }
  auto size = file->size();
  if (!size) return std::unexpected(E::from_io(size.error()));
  auto root = derive_hydra_envelope_root(password);
  if (!root) return std::unexpected(root.error());
  const SecretBuffer volume_password_key = derive_volume_salt(password, kOuterVolume);
  auto keys = read_hydra_key_blob(*file, *size, root->bytes(), cek.bytes(), password,
                                  volume_password_key.bytes());
  if (!keys) return std::unexpected(E::authentication_failed());
  auto volume_key = copy_bytes_into_secret_buffer(keys->wrap_key.bytes());
  if (!volume_key) return std::unexpected(volume_key.error());
  auto scan = scan_v13_header_slots(*file, *size, volume_key->bytes(), kOuterHeaderAadV13);
  if (!scan) return std::unexpected(scan.error());
  return open_v13_volume(path, std::move(file), *size, std::move(*volume_key),
                         vk::memory::duplicate(cek), kOuterVolume, *scan);
}

}  // namespace vk::hidden_vault
