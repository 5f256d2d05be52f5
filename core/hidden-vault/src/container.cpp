#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "vk/base/try.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/hidden_vault/container.hpp"
#include "vk/hidden_vault/volume_fs.hpp"
#include "vk/hidden_vault/testing.hpp"

namespace vk::hidden_vault {
namespace {

HvResult<Bytes> seal_volume(const VolumeData& volume, VolumeEncodingCache& cache,
                            ByteView storage_key, std::uint8_t volume_byte) {
  auto plain = encode_volume_data(volume, cache);
  if (!plain) return std::unexpected(plain.error());
  auto sealed = vk::crypto::chacha20poly1305_seal(storage_key, plain->bytes(),
                                                  volume_index_label(volume_byte));
  if (!sealed)
    return std::unexpected(
        hidden_vault_error_from_crypto(sealed.error(), "volume index encrypt: "));
  return std::move(*sealed);
}

std::uint64_t align_down(std::uint64_t v) {
  return v & ~std::uint64_t{4095};
}
std::uint64_t align_up(std::uint64_t v) {
  return v > UINT64_MAX - 4095 ? align_down(UINT64_MAX) : align_down(v + 4095);
}

}  // namespace

OpenContainer::OpenContainer(OpenContainer&& other) noexcept : OpenContainerData(std::move(other)) {
  other.dirty = false;
  other.file.reset();
  other.volume_key.reset();
}

OpenContainer& OpenContainer::operator=(OpenContainer&& other) noexcept {
  if (this != &other) {
    close_container(*this);
    OpenContainerData::operator=(std::move(other));
    other.dirty = false;
    other.file.reset();
    other.volume_key.reset();
  }
  return *this;
}

OpenContainer::~OpenContainer() {
  close_container(*this);
  if (file) file->close();
}

// ---- Commit of a v14 generation ----------------------------------------------------------------

HvResult<void> commit_v14_metadata(OpenContainer& c) {
  if (!c.volume || !c.dirty) return {};
  if (c.volume_byte == kNoVolume || !c.volume_key || !c.v14) {
    return std::unexpected(HiddenVaultError::locked());
  }
  V14State& s = *c.v14;
  auto storage = derive_volume_storage_key_v2(c.volume_key->bytes(), c.volume_byte);
  if (!storage) return std::unexpected(storage.error());
  if (s.generation == UINT64_MAX)
    return std::unexpected(HiddenVaultError::corrupted("generation_overflow"));
  const std::uint64_t generation = s.generation + 1;
  auto sealed = seal_volume(*c.volume, c.encoding, storage->bytes(), c.volume_byte);
  if (!sealed) return std::unexpected(sealed.error());
  const std::uint64_t area_len = s.layout.area_len;
  if (sealed->size() > area_len)
    return std::unexpected(HiddenVaultError::insufficient_space(sealed->size(), area_len));
  const Digest digest = vk::crypto::blake3_hash(*sealed);
  const std::uint64_t target = s.layout.area(generation);

  WriteSet set;
  VK_TRY(add_write_range(set, target, area_len));
  for (int i = 0; i < 3; ++i) {
    VK_TRY(add_write_range(set, s.layout.slot(i), kHeaderSlotLen));
  }
  if (!c.file || !c.file->is_open()) return std::unexpected(HiddenVaultError::locked());

  // The area image holds only bytes bound for the file (sealed metadata and filler), never plain
  // text. The container keeps it between commits, so a commit does not fault in half a megabyte
  // of fresh pages each time, and while the disk takes one commit's area it is filled afresh for
  // the next commit: the filler costs little time on the commit's path, and no filler is written
  // twice (the image is marked spent before it is written).
  const auto area_size = static_cast<std::size_t>(area_len);
  auto filler = RandomFiller::create();
  if (!filler) return std::unexpected(filler.error());
  if (c.commit_area.size() != area_size) {
    c.commit_area.assign(area_size, 0);
    c.commit_area_fresh = false;
  }
  const std::span<std::uint8_t> area(c.commit_area);
  if (!c.commit_area_fresh) filler->fill(area.subspan(sealed->size()));
  c.commit_area_fresh = false;
  std::copy(sealed->begin(), sealed->end(), area.begin());

  V14Header header = s.header;
  header.region_start = s.locator.region_start;
  header.region_len = s.locator.region_len;
  header.sealed_len = sealed->size();
  header.capacity = c.volume->info.capacity;
  header.generation = generation;
  header.metadata_digest = digest;
  header.rescue = c.rescue;

  std::vector<int> first;
  for (int i = 0; i < 3; ++i) {
    if (s.stale[static_cast<std::size_t>(i)]) first.push_back(i);
  }
  if (first.empty()) first.push_back(generation % 2 == 0 ? 0 : 2);

  VK_TRY(pwrite_within_ranges(*c.file, target, area, set));
  c.file->start_writeback(target, area_len);
  // While the disk takes the area: every slot's own sealing of the new header, and the next
  // commit's filler. The file sees the same writes in the same order.
  std::array<Bytes, 3> images;
  for (auto& image : images) {
    auto sealed_slot = seal_v14_header(header, c.volume_key->bytes(), *filler);
    if (!sealed_slot) {
      for (int i : first) s.stale[static_cast<std::size_t>(i)] = true;
      return std::unexpected(sealed_slot.error());
    }
    image = std::move(*sealed_slot);
  }
  if (auto next = RandomFiller::create()) {
    next->fill(area);
    c.commit_area_fresh = true;
  }
  VK_TRY(sync_file(*c.file));
  VK_HV_FAIL_POINT("commit:area-synced");

  const auto write_slots = [&](const std::vector<int>& slots) -> HvResult<void> {
    for (int i : slots) {
      const Bytes& image = images[static_cast<std::size_t>(i)];
      VK_TRY(pwrite_within_ranges(*c.file, s.layout.slot(i), image, set));
    }
    return sync_file(*c.file);
  };
  if (auto r = write_slots(first); !r) {
    for (int i : first) s.stale[static_cast<std::size_t>(i)] = true;
    return r;
  }
  s.generation = generation;
  s.metadata_digest = digest;
  s.header = header;
  if (c.placement) c.placement->sealed_len = sealed->size();
  std::vector<int> second;
  for (int i = 0; i < 3; ++i) {
    const bool in_first = std::find(first.begin(), first.end(), i) != first.end();
    s.stale[static_cast<std::size_t>(i)] = !in_first;
    if (!in_first) second.push_back(i);
  }
  VK_HV_FAIL_POINT("commit:first-batch-synced");
  VK_TRY(write_slots(second));
  s.stale = {false, false, false};
  c.dirty = false;
  return {};
}

// ---- Legacy flush ------------------------------------------------------------------------------

HvResult<void> write_legacy_metadata(FileIo& file, std::uint64_t region_start,
                                     std::uint64_t region_len, std::uint8_t counter,
                                     ByteView sealed, RandomFiller& filler) {
  const std::uint64_t half = metadata_band_len(region_len) / 2;
  if (sealed.size() > half)
    return std::unexpected(HiddenVaultError::insufficient_space(sealed.size(), half));
  const std::uint64_t at = region_start + (counter & 1) * half;
  WriteSet set;
  VK_TRY(add_write_range(set, at, half));
  VK_TRY(pwrite_within_ranges(file, at, sealed, set));
  if (half > sealed.size()) {
    return fill_random_within_ranges(file, at + sealed.size(), half - sealed.size(), set, filler);
  }
  return {};
}

namespace {

HvResult<void> legacy_flush(OpenContainer& c) {
  if (!c.volume) return std::unexpected(HiddenVaultError::locked());
  if (!c.dirty) return {};
  if (!c.volume_key || !c.placement || c.volume_byte == kNoVolume) {
    return std::unexpected(HiddenVaultError::locked());
  }
  auto storage = derive_volume_storage_key_v1(c.volume_key->bytes(), c.volume_byte);
  if (!storage) return std::unexpected(storage.error());
  auto sealed = seal_volume(*c.volume, c.encoding, storage->bytes(), c.volume_byte);
  if (!sealed) return std::unexpected(sealed.error());
  const std::uint64_t half = metadata_band_len(c.placement->length) / 2;
  if (sealed->size() > half)
    return std::unexpected(HiddenVaultError::insufficient_space(sealed->size(), half));
  if (!c.file || !c.file->is_open()) return std::unexpected(HiddenVaultError::locked());
  auto filler = RandomFiller::create();
  if (!filler) return std::unexpected(filler.error());
  const auto counter = static_cast<std::uint8_t>(c.legacy.counter + 1);
  VK_TRY(write_legacy_metadata(*c.file, c.placement->base_offset, c.placement->length, counter,
                               *sealed, *filler));
  VK_TRY(sync_file(*c.file));
  VK_HV_FAIL_POINT("flush:half-synced");

  V13Header header = c.legacy.header;
  header.generation = counter;
  header.sealed_len = sealed->size();
  header.rescue = c.rescue;
  WriteSet set;
  for (std::uint64_t slot : c.legacy.header_slots) {
    VK_TRY(add_write_range(set, slot, kSealedHeaderLen));
  }
  // One copy at a time, each synced before the next: copies at unaligned places can share a
  // sector, and a cut during one write then tears at most that copy.
  for (std::uint64_t slot : c.legacy.header_slots) {
    auto sealed_header = seal_v13_header(header, c.volume_key->bytes(), c.legacy.header_aad);
    if (!sealed_header) return std::unexpected(sealed_header.error());
    VK_TRY(pwrite_within_ranges(*c.file, slot, *sealed_header, set));
    VK_TRY(sync_file(*c.file));
  }
  c.legacy.counter = counter;
  c.legacy.header = header;
  c.placement->sealed_len = sealed->size();
  c.dirty = false;
  return {};
}

}  // namespace

HvResult<void> flush_container(OpenContainer& c) {
  auto r = c.v14 ? commit_v14_metadata(c) : legacy_flush(c);
  if (r && c.volume) c.flushed_data_end = volume_data_end(c.volume->file_table);
  return r;
}

void close_container(OpenContainer& c) {
  if (c.volume && c.dirty) (void)flush_container(c);
  c.volume_key.reset();  // the buffer zero-fills itself as it is released
  c.encoding = VolumeEncodingCache{};
}

void drop_container(OpenContainer&& c) {
  OpenContainer owned(std::move(c));
  close_container(owned);
  owned.volume.reset();
  owned.content_key = SecretBuffer();
  if (owned.file) owned.file->close();
}

void abandon_container(OpenContainer& c) {
  c.dirty = false;
  close_container(c);
  c.volume.reset();
  c.content_key = SecretBuffer();
  c.commit_area = {};
  c.commit_area_fresh = false;
  if (c.file) c.file->close();
}

// ---- Open of a v14 volume ----------------------------------------------------------------------

HvResult<std::optional<OpenContainer>> open_v14_volume(std::string path,
                                                       std::unique_ptr<FileIo> file,
                                                       std::uint64_t file_size, ByteView cek,
                                                       const V14Locator& locator,
                                                       ByteView password_key) {
  auto keys = derive_v14_keys(cek);
  if (!keys) return std::unexpected(keys.error());
  auto layout = compute_v14_layout(locator.region_start, locator.region_len);
  if (!layout) return std::unexpected(layout.error());
  auto volume_key = derive_v14_volume_key(password_key, keys->vk_salt.bytes());
  if (!volume_key) return std::unexpected(volume_key.error());
  auto storage = derive_volume_storage_key_v2(volume_key->bytes(), kOuterVolume);
  if (!storage) return std::unexpected(storage.error());

  struct Candidate {
    V14Header header;
    int slot;
  };
  std::array<std::optional<V14Header>, 3> opened;
  std::vector<Candidate> candidates;
  for (int i = 0; i < 3; ++i) {
    const std::uint64_t at = layout->slot(i);
    if (at > file_size || file_size - at < kHeaderSlotLen) continue;
    auto slot = pread_exact_vec(*file, at, kHeaderSlotLen);
    if (!slot) continue;
    opened[static_cast<std::size_t>(i)] = open_v14_header(*slot, volume_key->bytes());
    if (opened[static_cast<std::size_t>(i)])
      candidates.push_back({*opened[static_cast<std::size_t>(i)], i});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) {
                     return a.header.generation > b.header.generation;
                   });
  std::vector<Candidate> unique;
  for (auto& cand : candidates) {
    if (!unique.empty() && unique.back().header == cand.header) continue;
    unique.push_back(cand);
  }

  for (const auto& cand : unique) {
    const V14Header& h = cand.header;
    if (h.region_start != locator.region_start || h.region_len != locator.region_len) continue;
    if (h.sealed_len < 1 || h.sealed_len > layout->area_len) continue;
    auto sealed =
        pread_exact_vec(*file, layout->area(h.generation), static_cast<std::size_t>(h.sealed_len));
    if (!sealed) continue;
    if (vk::crypto::blake3_hash(*sealed) != h.metadata_digest) continue;
    auto plain = vk::crypto::chacha20poly1305_open(storage->bytes(), *sealed,
                                                   volume_index_label(kOuterVolume));
    if (!plain) continue;
    auto volume = decode_v14_volume_data(plain->bytes());
    if (!volume) {
      if (volume.error().kind == HiddenVaultErrorKind::UpgradeNeedsNewerApp)
        return std::unexpected(volume.error());
      continue;
    }
    // A sound copy whose tree cannot be walked is the container's damage, not a reason to fall
    // back to an older generation; nothing has been written yet.
    VK_TRY(check_vault_tree(*volume));

    OpenContainer c;
    c.path = std::move(path);
    c.file = std::move(file);
    c.file_len = file_size;
    c.placement = Placement{locator.region_start, locator.region_len, h.sealed_len};
    c.volume = std::move(*volume);
    c.flushed_data_end = volume_data_end(c.volume->file_table);
    c.volume_key = std::move(*volume_key);
    c.content_key = vk::memory::copy_secret_from_slice(cek);
    c.volume_byte = kOuterVolume;
    c.rescue = h.rescue;
    V14State state;
    state.layout = *layout;
    state.locator = locator;
    state.generation = h.generation;
    state.metadata_digest = h.metadata_digest;
    state.header = h;
    for (int i = 0; i < 3; ++i) {
      state.stale[static_cast<std::size_t>(i)] =
          !(opened[static_cast<std::size_t>(i)] && *opened[static_cast<std::size_t>(i)] == h);
    }
    c.v14 = std::move(state);
    if (auto r = replay_wal(c); !r) {
      c.dirty = false;  // the journal stays for the next open; nothing more is written now
      return std::unexpected(r.error());
    }
    return std::optional<OpenContainer>(std::move(c));
  }
  return std::optional<OpenContainer>();
}

// ---- Journal replay ----------------------------------------------------------------------------

HvResult<void> check_wal(const Wal& wal, std::uint64_t base, std::uint64_t region_len,
                         std::uint64_t band, std::uint64_t file_len) {
  const auto bad = [](const char* word) {
    return std::unexpected(HiddenVaultError::corrupted(std::string("wal_") + word));
  };

  const std::uint64_t s = wal.scratch_offset;
  const std::uint64_t t = wal.scratch_len;
  if (s > UINT64_MAX - t || s + t > align_down(region_len) || s < align_up(band) || t == 0 ||
      s % 4096 != 0 || t % 4096 != 0) {
    return bad("g");
  }
  if (wal.extents.empty() || wal.extents.size() > 1024) return bad("count");
  if (file_len < base) return bad("size");
  const std::uint64_t file_rel = file_len - base;
  const std::uint64_t end_limit = std::min(file_rel, align_up(region_len));
  std::uint64_t total = 0;
  std::vector<ByteRange> targets;
  for (const auto& x : wal.extents) {
    const std::uint64_t S = x.target_offset;
    const std::uint64_t R = x.target_len;
    if (S > UINT64_MAX - R) return bad("extent");
    const std::uint64_t U = S + R;
    if (R == 0 || R > 67117056 || S % 4096 != 0 || (R % 4096 != 0 && U != file_rel) ||
        S < align_down(band) || U > end_limit || (S < s + t && s < U)) {
      return bad("extent");
    }
    if (total > UINT64_MAX - R) return bad("total");
    total += R;
    targets.push_back({S, U});
  }
  std::vector<ByteRange> sorted = targets;
  std::sort(sorted.begin(), sorted.end(), [](const ByteRange& a, const ByteRange& b) {
    return a.start < b.start || (a.start == b.start && a.end < b.end);
  });
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i].start < sorted[i - 1].end) return bad("overlap");
  }
  if (total > t) return bad("overlap");
  return {};
}

HvResult<void> replay_wal(OpenContainer& c) {
  if (!c.volume || !c.volume->upgrade || !c.volume->upgrade->wal) return {};
  if (!c.placement || !c.v14) return std::unexpected(HiddenVaultError::locked());
  const Wal& wal = *c.volume->upgrade->wal;
  const std::uint64_t base = c.placement->base_offset;
  const std::uint64_t region_len = c.placement->length;
  const std::uint64_t band = c.v14->layout.band;
  VK_TRY(check_wal(wal, base, region_len, band, c.file_len));
  const std::uint64_t s = wal.scratch_offset;
  const std::uint64_t t = wal.scratch_len;

  const auto finish = [&]() -> HvResult<void> {
    c.volume->upgrade->wal.reset();
    c.dirty = true;
    return flush_container(c);
  };

  for (const auto& entry : c.volume->file_table) {
    for (const auto& run : entry.chunks) {
      if (run.cipher_len == 0 || run.count == 0) continue;
      std::uint64_t end = 0;
      if (__builtin_mul_overflow(std::uint64_t{run.cipher_len}, std::uint64_t{run.count}, &end) ||
          __builtin_add_overflow(end, run.cipher_offset, &end)) {
        continue;
      }
      if (run.cipher_offset < s + t && s < end) return finish();
    }
  }
  if (!c.file || !c.file->is_open()) return std::unexpected(HiddenVaultError::locked());

  WriteSet set;
  for (const auto& x : wal.extents) {
    if (base > UINT64_MAX - x.target_offset)
      return std::unexpected(HiddenVaultError::corrupted("write_set_overflow"));
    VK_TRY(add_write_range(set, base + x.target_offset, x.target_len));
  }
  std::uint64_t cursor = s;
  for (const auto& x : wal.extents) {
    auto staged = pread_exact_vec(*c.file, base + cursor, x.target_len);
    if (!staged) return std::unexpected(staged.error());
    cursor += x.target_len;
    if (vk::crypto::blake3_hash(*staged) != x.content_hash) continue;
    auto pieces =
        collect_wal_pieces(c.volume->file_table, x.target_offset, x.target_offset + x.target_len);
    if (!pieces) return std::unexpected(pieces.error());
    if (*pieces != x.pieces) continue;
    VK_TRY(pwrite_within_ranges(*c.file, base + x.target_offset, *staged, set));
    VK_HV_FAIL_POINT("replay:piece-written");
  }
  VK_TRY(sync_file(*c.file));
  return finish();
}

}  // namespace vk::hidden_vault
