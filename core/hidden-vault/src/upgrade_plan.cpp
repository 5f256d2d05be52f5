// Planning over file tables, the upgrade record's phases and gates, the journal batch and the small
// file helpers of the upgrade.
#include <algorithm>
#include <cstring>

#include "vk/base/try.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/hidden_vault/camouflage.hpp"
#include "vk/hidden_vault/testing.hpp"
#include "vk/hidden_vault/upgrade.hpp"

namespace vk::hidden_vault {
namespace {

using E = HiddenVaultError;
__extension__ typedef unsigned __int128 u128;

constexpr std::uint64_t kPage = 4096;
constexpr std::uint64_t kMinPieceLen = 28;
constexpr std::uint64_t kMaxPieceLen = 67108864;

u128 floor_page(u128 v) {
  return v - v % kPage;
}
u128 ceil_page(u128 v) {
  return floor_page(v + kPage - 1);
}

// Pieces of extent x that end after ws and start before we.
u128 pieces_in_window(const FileExtent& x, u128 ws, u128 we) {
  if (x.count == 0) return 0;
  const u128 o = x.offset;
  const u128 L = x.len;
  if (L == 0) return (o > ws && o < we) ? x.count : 0;
  if (we <= o) return 0;
  const u128 i_max = std::min<u128>((we - o - 1) / L, u128{x.count} - 1);
  const u128 i_min = ws < o ? 0 : (ws - o) / L;
  return i_min > i_max ? 0 : i_max - i_min + 1;
}

}  // namespace

// ---- Phases and gates --------------------------------------------------------------------------

UpgradePhase upgrade_phase(const VolumeData& volume) {
  if (!volume.upgrade) return UpgradePhase::None;
  const UpgradeState& u = *volume.upgrade;
  if (!u.headers_wiped) return u.cleanup ? UpgradePhase::HeaderWipe : UpgradePhase::Inconsistent;
  if (u.cleanup) return UpgradePhase::HeaderConversion;
  if (u.legacy_storage_key) {
    return u.wipe_cursor ? UpgradePhase::Inconsistent : UpgradePhase::Reseal;
  }
  return u.wipe_cursor ? UpgradePhase::Wipe : UpgradePhase::Inconsistent;
}

HvResult<bool> check_reseal_gate(const UpgradeState& u) {
  if (!u.headers_wiped || u.cleanup)
    return std::unexpected(E::config("upgrade_not_ready_for_pieces"));
  return u.legacy_storage_key.has_value();
}

HvResult<std::uint64_t> check_wipe_gate(const UpgradeState& u) {
  if (!u.headers_wiped || u.cleanup || u.legacy_storage_key)
    return std::unexpected(E::config("upgrade_not_ready_for_wipe"));
  if (!u.wipe_cursor) return std::unexpected(E::config("wipe_cursor_missing"));
  return *u.wipe_cursor;
}

// ---- Journal batch -----------------------------------------------------------------------------

std::vector<WalExtent> build_wal_extents(const std::vector<PreparedRange>& ranges) {
  std::vector<WalExtent> out;
  out.reserve(ranges.size());
  for (const auto& r : ranges) {
    WalExtent x;
    x.target_offset = r.start;
    x.target_len = static_cast<std::uint32_t>(r.bytes.size());
    x.content_hash = vk::crypto::blake3_hash(r.bytes);
    x.pieces = r.pieces;
    out.push_back(std::move(x));
  }
  return out;
}

HvResult<void> commit_wal_batch(OpenContainer& c, Wal journal,
                                const std::vector<PreparedRange>& ranges,
                                std::vector<DamagedPiece> newly_damaged) {
  if (!c.placement) return std::unexpected(E::locked());
  const std::uint64_t base = c.placement->base_offset;
  const auto add = [&](WriteSet& set, std::uint64_t rel, std::uint64_t len) -> HvResult<void> {
    if (len == 0) return std::unexpected(E::corrupted("write_set_empty"));
    if (rel > UINT64_MAX - base) return std::unexpected(E::corrupted("write_set_overflow"));
    return add_write_range(set, base + rel, len);
  };
  WriteSet set;
  VK_TRY(add(set, journal.scratch_offset, journal.scratch_len));
  for (const auto& x : journal.extents) {
    VK_TRY(add(set, x.target_offset, x.target_len));
  }
  if (!c.file || !c.file->is_open()) return std::unexpected(E::locked());
  if (!c.volume || !c.volume->upgrade) return std::unexpected(E::locked());
  if (ranges.size() != journal.extents.size())
    return std::unexpected(E::corrupted("wal_batch_mismatch"));

  // 1. Staged copies back to back, then durable.
  std::uint64_t cursor = base + journal.scratch_offset;
  for (const auto& r : ranges) {
    VK_TRY(pwrite_within_ranges(*c.file, cursor, r.bytes, set));
    cursor += r.bytes.size();
  }
  VK_TRY(sync_file(*c.file));
  VK_HV_FAIL_POINT("wal:staged");

  // 2. The journal and the table it describes, in one generation.
  c.volume->upgrade->wal = std::move(journal);
  c.volume->damaged.insert(c.volume->damaged.end(), newly_damaged.begin(), newly_damaged.end());
  c.dirty = true;
  VK_TRY(commit_v14_metadata(c));
  VK_HV_FAIL_POINT("wal:journal-committed");

  // 3. The targets in place.
  for (const auto& r : ranges) {
    VK_TRY(pwrite_within_ranges(*c.file, base + r.start, r.bytes, set));
  }
  VK_TRY(sync_file(*c.file));
  VK_HV_FAIL_POINT("wal:targets-synced");

  // 4. The journal is done with.
  c.volume->upgrade->wal.reset();
  c.dirty = true;
  return commit_v14_metadata(c);
}

// ---- Planning ----------------------------------------------------------------------------------

std::optional<std::vector<FileExtent>> collect_file_extents(
    const std::vector<FileTableEntry>& table, std::uint64_t low, std::uint64_t high) {
  std::vector<FileExtent> out;
  for (const auto& entry : table) {
    for (const auto& run : entry.chunks) {
      if (run.count == 0 || run.cipher_len < kMinPieceLen || run.cipher_len > kMaxPieceLen)
        return std::nullopt;
      const u128 end = u128{run.cipher_offset} + u128{run.cipher_len} * run.count;
      if (end > UINT64_MAX || end > high || run.cipher_offset < low) return std::nullopt;
      out.push_back({run.cipher_offset, run.cipher_len, run.count});
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const FileExtent& a, const FileExtent& b) { return a.offset < b.offset; });
  for (std::size_t i = 1; i < out.size(); ++i) {
    const u128 prev_end = u128{out[i - 1].offset} + u128{out[i - 1].len} * out[i - 1].count;
    if (out[i].offset < prev_end) return std::nullopt;
  }
  return out;
}

std::uint64_t max_pieces_per_page_span(const std::vector<FileExtent>& input, std::uint64_t bound) {
  std::vector<FileExtent> xs;
  for (const auto& x : input) {
    if (x.count != 0) xs.push_back(x);
  }
  if (xs.empty()) return 0;
  std::stable_sort(xs.begin(), xs.end(),
                   [](const FileExtent& a, const FileExtent& b) { return a.offset < b.offset; });
  // With disjoint sorted extents the ones meeting a window are found by binary search on their
  // ends; otherwise (tables no conversion accepts) every extent is looked at.
  bool disjoint = true;
  std::vector<u128> ends(xs.size());
  for (std::size_t i = 0; i < xs.size(); ++i) {
    ends[i] = u128{xs[i].offset} + u128{xs[i].len} * xs[i].count;
    if (i > 0 && xs[i].offset < ends[i - 1]) disjoint = false;
  }
  const auto count_window = [&](u128 ws, u128 we) -> u128 {
    u128 n = 0;
    std::size_t first = 0;
    if (disjoint) {
      // The first extent that ends after ws (ends ascend when the extents are disjoint).
      first =
          static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), ws) - ends.begin());
    }
    for (std::size_t i = first; i < xs.size(); ++i) {
      if (disjoint && xs[i].offset >= we) break;
      n += pieces_in_window(xs[i], ws, we);
    }
    return n;
  };
  const auto window_of = [&](const FileExtent& x, u128 i) {
    const u128 ps = u128{x.offset} + u128{x.len} * i;
    const u128 pe = ps + x.len;
    const u128 ws = floor_page(ps);
    const u128 we = std::min<u128>(bound, ceil_page(pe));
    return std::pair<u128, u128>(ws, we);
  };
  u128 best = 0;
  for (const auto& x : xs) {
    // Pieces inside a run repeat their position within the page every 4096 / gcd(len, 4096)
    // pieces; only the pieces near either end of the run can also meet other runs. So the head
    // (one full period plus the margin) and the tail of each run give every distinct count.
    const u128 margin = x.len == 0 ? x.count : (u128{2 * kPage} / x.len + 2);
    const u128 head = std::min<u128>(x.count, kPage + margin);
    for (u128 i = 0; i < head; ++i) {
      auto [ws, we] = window_of(x, i);
      best = std::max(best, count_window(ws, we));
    }
    const u128 tail_from = u128{x.count} > margin ? u128{x.count} - margin : 0;
    for (u128 i = std::max(tail_from, head); i < x.count; ++i) {
      auto [ws, we] = window_of(x, i);
      best = std::max(best, count_window(ws, we));
    }
    // Pieces further in also meet the bound's cut differently: the one that contains the bound.
    if (x.len != 0 && bound > x.offset) {
      const u128 at = (u128{bound} - x.offset) / x.len;
      for (u128 i = at > 1 ? at - 1 : 0; i < std::min<u128>(x.count, at + 2); ++i) {
        auto [ws, we] = window_of(x, i);
        best = std::max(best, count_window(ws, we));
      }
    }
  }
  return best > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(best);
}

FreeGap largest_free_gap(std::vector<FileExtent> xs, std::uint64_t low, std::uint64_t high) {
  std::stable_sort(xs.begin(), xs.end(),
                   [](const FileExtent& a, const FileExtent& b) { return a.offset < b.offset; });
  FreeGap best{low, 0};
  u128 c = low;
  const auto consider = [&](u128 from, u128 to) {
    const u128 s = ceil_page(from);
    const u128 e = floor_page(to);
    if (e > s && e - s > best.len) {
      best.start = static_cast<std::uint64_t>(s);
      best.len = static_cast<std::uint64_t>(e - s);
    }
  };
  for (const auto& x : xs) {
    if (c < x.offset) consider(c, std::min<u128>(high, x.offset));
    c = std::max<u128>(c, u128{x.offset} + u128{x.len} * x.count);
  }
  if (c < high) consider(c, high);
  return best;
}

HvResult<std::size_t> encode_volume_data_checked(const VolumeData& volume,
                                                 const UpgradeState& state,
                                                 const std::vector<DamagedPiece>& damaged) {
  VolumeEncodingCache scratch;  // its head is a secret buffer: wiped as it goes
  return encoded_volume_data_len(volume, &state, damaged, scratch);
}

HvResult<std::size_t> encode_volume_data_checked(const VolumeData& volume,
                                                 const UpgradeState& state,
                                                 const std::vector<DamagedPiece>& damaged,
                                                 VolumeEncodingCache& cache) {
  return encoded_volume_data_len(volume, &state, damaged, cache);
}

std::uint64_t conversion_damage_reserve(std::uint64_t total_pieces) {
  return std::clamp<std::uint64_t>(total_pieces / 100, 8, 64);
}

std::uint64_t staging_shortfall(const std::vector<FileExtent>& extents, std::uint64_t band,
                                std::uint64_t region_len) {
  const FreeGap gap = largest_free_gap(extents, static_cast<std::uint64_t>(ceil_page(band)),
                                       region_len & ~(kPage - 1));
  std::uint64_t largest = 0;
  for (const auto& x : extents) largest = std::max<std::uint64_t>(largest, x.len);
  const std::uint64_t need = largest + 8192;
  return gap.len < need ? need - gap.len : 0;
}

// ---- File helpers ------------------------------------------------------------------------------

HvResult<Bytes> random_byte_vec(std::size_t n) {
  Bytes out(n);
  if (n == 0) return out;
  if (int e = vk::crypto::fill_os_random(out); e != 0)
    return std::unexpected(upgrade_error_from_code(e));
  return out;
}

HiddenVaultError upgrade_error_from_code(int code) {
  return hidden_vault_error_from_random(code);
}

std::vector<ByteRange> collect_region_iovecs(std::uint64_t file_len, const V14Layout& layout,
                                             std::uint8_t legacy_index_half,
                                             std::uint64_t legacy_index_len) {
  const std::uint64_t w = key_zone_start(file_len);
  std::vector<ByteRange> out;
  out.push_back({w + kLocatorOffsets[0], w + kLocatorOffsets[0] + kSealedLocatorLen});
  out.push_back({w + kLocatorOffsets[1], w + kLocatorOffsets[1] + kSealedLocatorLen});
  const std::uint64_t a = layout.region_start + (legacy_index_half & 1) * (layout.band / 2);
  const std::uint64_t live_start = a & ~(kPage - 1);
  const std::uint64_t live_end = a + legacy_index_len;
  for (int i = 0; i < 3; ++i) {
    const std::uint64_t s = layout.slot(i);
    const bool meets = legacy_index_len != 0 && s < live_end && live_start < s + kPage;
    if (!meets) out.push_back({s, s + kPage});
  }
  return out;
}

HvResult<void> write_pieces_and_sync(FileIo& file, const std::vector<ByteRange>& pieces) {
  WriteSet set;
  for (const auto& p : pieces) {
    if (p.end < p.start) return std::unexpected(E::corrupted("write_set_overflow"));
    VK_TRY(add_write_range(set, p.start, p.end - p.start));
  }
  for (const auto& p : pieces) {
    auto bytes = random_byte_vec(static_cast<std::size_t>(p.end - p.start));
    if (!bytes) return std::unexpected(bytes.error());
    VK_TRY(pwrite_within_ranges(file, p.start, *bytes, set));
    VK_TRY(sync_file(file));
  }
  return {};
}

// ---- Camouflage --------------------------------------------------------------------------------

// The head the creator wrote for a camouflage kind: what a conversion keeps in place.
Bytes camouflage_signature(std::uint8_t kind) { return camouflage_head(kind); }

std::optional<std::uint8_t> detect_camouflage(FileIo& file, std::uint64_t file_len) {
  std::optional<std::uint8_t> found;
  std::size_t found_len = 0;
  for (std::uint8_t kind = 0; kind <= 4; ++kind) {
    const Bytes sig = camouflage_signature(kind);
    if (sig.size() > file_len) continue;
    auto head = pread_exact_vec(file, 0, sig.size());
    if (!head || *head != sig) continue;
    if (sig.size() >= found_len) {
      found = kind;
      found_len = sig.size();
    }
  }
  return found;
}

std::string_view precheck_notice(PrecheckCode code) {
  switch (code) {
    case PrecheckCode::TooSmall:
      return "UPGRADE_TOO_SMALL";
    case PrecheckCode::InconsistentTable:
      return "UPGRADE_INCONSISTENT_TABLE";
    case PrecheckCode::FileListTooLong:
      return "UPGRADE_FILE_LIST_TOO_LONG";
    case PrecheckCode::NoStagingSpace:
      return "UPGRADE_NO_STAGING_SPACE";
    case PrecheckCode::UnsafeDrive:
      return "UPGRADE_UNSAFE_DRIVE";
  }
  return "UPGRADE_TOO_SMALL";
}

}  // namespace vk::hidden_vault
