// The background steps after a conversion: resealing legacy pieces under the format 14 storage
// key, wiping the free space of the data area, and removing the upgrade record at the end.
#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

#include "vk/base/try.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/hidden_vault/upgrade.hpp"
#include "vk/hidden_vault/volume_fs.hpp"

namespace vk::hidden_vault {
namespace {

using E = HiddenVaultError;
using RKind = ResealStepOutcome::Kind;
__extension__ typedef unsigned __int128 u128;

constexpr std::uint64_t kPage = 4096;
constexpr std::uint64_t kStagingMargin = 8192;
constexpr std::uint64_t kBatchByteFloor = 67108864;
constexpr std::size_t kMaxBatchBlocks = 1024;
constexpr std::size_t kQuarantineInputLen = 20;  // file id, chunk index
constexpr std::uint64_t kMetadataSealOverhead = 28;

std::uint64_t floor_page(std::uint64_t v) {
  return v & ~(kPage - 1);
}
std::uint64_t ceil_page_sat(std::uint64_t v) {
  return v > UINT64_MAX - (kPage - 1) ? floor_page(UINT64_MAX) : floor_page(v + kPage - 1);
}

// The region bytes that exist in the file: min(file length - region start, region length rounded
// up to a page).
std::uint64_t usable_span(const OpenContainer& c) {
  const std::uint64_t start = c.placement->base_offset;
  const std::uint64_t in_file = c.file_len > start ? c.file_len - start : 0;
  return std::min(in_file, ceil_page_sat(c.placement->length));
}

std::uint64_t total_pieces(const std::vector<FileExtent>& extents) {
  std::uint64_t n = 0;
  for (const auto& x : extents) n += x.count;
  return n;
}

std::uint64_t largest_piece(const std::vector<FileExtent>& extents) {
  std::uint64_t n = 0;
  for (const auto& x : extents) n = std::max<std::uint64_t>(n, x.len);
  return n;
}

// Every candidate gap of the largest-free-gap walk over [low, high), not only the longest.
std::vector<FreeGap> list_free_gaps(const std::vector<FileExtent>& xs, std::uint64_t low,
                                    std::uint64_t high) {
  std::vector<FreeGap> out;
  u128 c = low;
  const auto consider = [&](u128 from, u128 to) {
    const u128 s = (from + kPage - 1) / kPage * kPage;
    const u128 e = to / kPage * kPage;
    if (e > s) out.push_back({static_cast<std::uint64_t>(s), static_cast<std::uint64_t>(e - s)});
  };
  for (const auto& x : xs) {
    if (c < x.offset) consider(c, std::min<u128>(high, x.offset));
    c = std::max<u128>(c, u128{x.offset} + u128{x.len} * x.count);
  }
  if (c < high) consider(c, high);
  return out;
}

// The staging area of a wipe step: the longest part of any gap outside the window the step
// rewrites; the lowest offset among equals. Length 0 when there is none.
FreeGap pick_wipe_staging_gap(const std::vector<FreeGap>& gaps, std::uint64_t window_start,
                              std::uint64_t window_end) {
  FreeGap best{0, 0};
  const auto consider = [&](std::uint64_t s, std::uint64_t e) {
    if (e <= s) return;
    if (e - s > best.len || (e - s == best.len && s < best.start)) best = {s, e - s};
  };
  for (const auto& g : gaps) {
    const std::uint64_t end = g.start + g.len;
    if (end <= window_start || g.start >= window_end) {
      consider(g.start, end);
      continue;
    }
    consider(g.start, std::min(end, window_start));
    consider(std::max(g.start, window_end), end);
  }
  return best;
}

// Bytes of the extents inside [s, e); `from` is advanced past extents that end before s (the
// callers ask in ascending order).
std::uint64_t live_bytes_in(const std::vector<FileExtent>& xs, std::size_t& from, std::uint64_t s,
                            std::uint64_t e) {
  while (from < xs.size() && u128{xs[from].offset} + u128{xs[from].len} * xs[from].count <= s)
    ++from;
  std::uint64_t n = 0;
  for (std::size_t i = from; i < xs.size() && xs[i].offset < e; ++i) {
    const u128 xe = u128{xs[i].offset} + u128{xs[i].len} * xs[i].count;
    const u128 lo = std::max<u128>(s, xs[i].offset);
    const u128 hi = std::min<u128>(e, xe);
    if (hi > lo) n += static_cast<std::uint64_t>(hi - lo);
  }
  return n;
}

// The live ranges of the extents inside [s, e), clipped to it.
std::vector<ByteRange> live_ranges_in(const std::vector<FileExtent>& xs, std::uint64_t s,
                                      std::uint64_t e) {
  std::vector<ByteRange> out;
  for (const auto& x : xs) {
    const u128 xe = u128{x.offset} + u128{x.len} * x.count;
    const u128 lo = std::max<u128>(s, x.offset);
    const u128 hi = std::min<u128>(e, xe);
    if (hi > lo) out.push_back({static_cast<std::uint64_t>(lo), static_cast<std::uint64_t>(hi)});
  }
  return out;
}

struct ResealEntry {
  WalPiece piece;
  Bytes bytes;
  bool quarantined = false;
};

// Every piece of every run at or after `cursor`, sorted by piece offset.
HvResult<std::vector<WalPiece>> list_resealable_pieces(const std::vector<FileTableEntry>& table,
                                                       std::uint64_t cursor) {
  std::vector<WalPiece> out;
  for (const auto& entry : table) {
    for (const auto& run : entry.chunks) {
      if (run.cipher_len == 0) continue;
      for (std::uint64_t i = 0; i < run.count; ++i) {
        const u128 offset = u128{run.cipher_offset} + u128{run.cipher_len} * i;
        if (offset > UINT64_MAX) return std::unexpected(E::corrupted("run_piece_cipher_overflow"));
        if (offset < cursor) continue;
        const std::uint64_t index = std::uint64_t{run.first_chunk_index} + i;
        if (index > UINT32_MAX) return std::unexpected(E::corrupted("chunk_index_overflow"));
        out.push_back({entry.id, static_cast<std::uint32_t>(index),
                       static_cast<std::uint64_t>(offset), run.cipher_len});
      }
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const WalPiece& a, const WalPiece& b) {
    return a.piece_offset < b.piece_offset;
  });
  return out;
}

// The page-aligned cover of a piece, cut at the usable span.
ByteRange piece_cover(const WalPiece& p, std::uint64_t usable) {
  const std::uint64_t end = p.piece_offset + p.piece_len;
  return {floor_page(p.piece_offset), std::min(usable, ceil_page_sat(end))};
}

Bytes quarantine_info() {
  static constexpr std::string_view kLabel = "vornakite.container.quarantine.v14";
  Bytes info(kLabel.begin(), kLabel.end());
  info.push_back(0);
  return info;
}

// Overwrites [start, start + len) (absolute) with fresh random bytes and syncs. A random-source
// failure is returned; a write or sync failure gives false.
HvResult<bool> scrub_range(OpenContainer& c, std::uint64_t start, std::uint64_t len) {
  auto noise = random_byte_vec(static_cast<std::size_t>(len));
  if (!noise) return std::unexpected(noise.error());
  WriteSet set;
  VK_TRY(add_write_range(set, start, len));
  if (!pwrite_within_ranges(*c.file, start, *noise, set)) return false;
  return sync_file(*c.file).has_value();
}

}  // namespace

std::uint64_t upgrade_damage_limit(std::uint64_t total) {
  const std::uint64_t q = total / 100;
  return std::min<std::uint64_t>(q >= 9 ? q : 8, 64);
}

HvResult<SecretBuffer> derive_quarantine_key(ByteView volume_key) {
  auto key = vk::crypto::hkdf_sha256(volume_key, {}, quarantine_info(), 32);
  if (!key) return std::unexpected(hidden_vault_error_from_crypto(key.error()));
  return std::move(*key);
}

HvResult<void> quarantine_piece(ByteView key, const WalPiece& piece,
                                std::span<std::uint8_t> bytes) {
  if (key.size() != 32) return std::unexpected(E::crypto("quarantine key length"));
  std::array<std::uint8_t, kQuarantineInputLen> input{};
  std::copy(piece.file_id.begin(), piece.file_id.end(), input.begin());
  for (int i = 0; i < 4; ++i)
    input[16 + i] = static_cast<std::uint8_t>(piece.chunk_index >> (8 * i));
  auto stream = vk::crypto::blake3_keyed_hash_xof(key, input, bytes.size());
  if (!stream) return std::unexpected(hidden_vault_error_from_crypto(stream.error()));
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] ^= (*stream)[i];
  return {};
}

// ---- Reseal ------------------------------------------------------------------------------------

HvResult<ResealStepOutcome> run_upgrade_reseal_step(OpenContainer& c, std::uint64_t cursor) {
  if (!c.volume) return std::unexpected(E::locked());
  if (!c.volume->upgrade) return ResealStepOutcome{RKind::ResealDone};
  auto gate = check_reseal_gate(*c.volume->upgrade);
  if (!gate) return std::unexpected(gate.error());
  if (!*gate) return ResealStepOutcome{RKind::ResealDone};
  if (!c.v14 || !c.placement || !c.volume_key) return std::unexpected(E::locked());

  auto new_key = derive_volume_storage_key_v2(c.volume_key->bytes(), c.volume_byte);
  if (!new_key) return std::unexpected(new_key.error());
  const SecretBuffer legacy_key =
      vk::memory::copy_secret_from_slice(ByteView(c.volume->upgrade->legacy_storage_key->bytes));
  auto quarantine_key = derive_quarantine_key(c.volume_key->bytes());
  if (!quarantine_key) return std::unexpected(quarantine_key.error());
  if (!c.file || !c.file->is_open()) return std::unexpected(E::locked());

  const std::uint64_t base = c.placement->base_offset;
  const std::uint64_t region_len = c.placement->length;
  const V14Layout& layout = c.v14->layout;
  auto extents = collect_file_extents(c.volume->file_table, layout.band, region_len);
  if (!extents) return ResealStepOutcome{RKind::NoRoom};
  const std::uint64_t usable = usable_span(c);
  const std::uint64_t piece_limit =
      std::max<std::uint64_t>(max_pieces_per_page_span(*extents, usable), 1);
  const FreeGap staging =
      largest_free_gap(*extents, ceil_page_sat(layout.band), floor_page(region_len));
  const std::uint64_t need = largest_piece(*extents) + kStagingMargin;
  if (staging.len < need) return ResealStepOutcome{RKind::NoRoom};
  const std::uint64_t byte_budget = std::min(std::max(need, kBatchByteFloor), staging.len);

  auto pieces = list_resealable_pieces(c.volume->file_table, cursor);
  if (!pieces) return std::unexpected(pieces.error());
  std::set<std::pair<Uuid, std::uint32_t>> damaged;
  for (const auto& d : c.volume->damaged) damaged.insert({d.file_id, d.chunk_index});

  std::vector<ResealEntry> entries;
  std::vector<ByteRange> ranges;
  std::vector<std::uint64_t> range_pieces;  // pieces of the table inside each range
  std::uint64_t next_cursor = cursor;
  bool stopped = false;
  for (const WalPiece& p : *pieces) {
    if (damaged.contains({p.file_id, p.chunk_index})) continue;
    auto stored = pread_exact_vec(*c.file, base + p.piece_offset, p.piece_len);
    if (!stored) return std::unexpected(stored.error());
    const Bytes aad = chunk_aad(kOuterVolume, p.file_id, p.chunk_index);
    // The legacy key is tried first: while the reseal runs nearly every piece opens under it, and
    // no piece opens under both keys, so the outcome is the same as trying the new key first with
    // one pass over the piece fewer.
    ResealEntry entry{p, {}, false};
    if (auto plain = vk::crypto::chacha20poly1305_open(legacy_key.bytes(), *stored, aad)) {
      auto sealed = vk::crypto::chacha20poly1305_seal(new_key->bytes(), plain->bytes(), aad);
      if (!sealed) return std::unexpected(hidden_vault_error_from_crypto(sealed.error()));
      if (sealed->size() != p.piece_len) return std::unexpected(E::corrupted("reseal_len"));
      entry.bytes = std::move(*sealed);
    } else if (vk::crypto::chacha20poly1305_open(new_key->bytes(), *stored, aad)) {
      continue;  // already resealed
    } else {
      VK_TRY(quarantine_piece(quarantine_key->bytes(), p, *stored));
      entry.bytes = std::move(*stored);
      entry.quarantined = true;
    }

    // Merge the entry's page cover into the ranges, keeping what to restore if it does not fit.
    const ByteRange cover = piece_cover(p, usable);
    const std::vector<ByteRange> ranges_before = ranges;
    const std::vector<std::uint64_t> counts_before = range_pieces;
    if (!ranges.empty() && cover.start <= ranges.back().end) {
      ranges.back().end = std::max(ranges.back().end, cover.end);
    } else {
      ranges.push_back(cover);
      range_pieces.push_back(0);
    }
    auto inside = collect_wal_pieces(c.volume->file_table, ranges.back().start, ranges.back().end);
    if (!inside) return std::unexpected(inside.error());
    range_pieces.back() = inside->size();
    if (!entries.empty()) {
      std::uint64_t n = 0;
      std::uint64_t bytes = 0;
      for (std::size_t i = 0; i < ranges.size(); ++i) {
        n += range_pieces[i];
        bytes += ranges[i].end - ranges[i].start;
      }
      if (n > piece_limit || bytes > byte_budget) {
        ranges = ranges_before;
        range_pieces = counts_before;
        next_cursor = p.piece_offset;
        stopped = true;
        break;
      }
    }
    entries.push_back(std::move(entry));
  }
  if (!stopped && !entries.empty())
    next_cursor = entries.back().piece.piece_offset + entries.back().piece.piece_len;

  if (entries.empty()) {
    // Nothing left under the legacy key: the wipe phase begins at the data area.
    c.volume->upgrade->legacy_storage_key.reset();
    c.volume->upgrade->wipe_cursor = layout.band_end;
    c.dirty = true;
    if (!commit_v14_metadata(c)) return ResealStepOutcome{RKind::Interrupted};
    return ResealStepOutcome{RKind::ResealDone};
  }

  std::vector<DamagedPiece> newly_damaged;
  for (const auto& e : entries) {
    if (e.quarantined) newly_damaged.push_back({e.piece.file_id, e.piece.chunk_index});
  }
  if (c.volume->damaged.size() + newly_damaged.size() >
      upgrade_damage_limit(total_pieces(*extents)))
    return ResealStepOutcome{RKind::TooManyDamaged};

  std::vector<PreparedRange> prepared;
  prepared.reserve(ranges.size());
  for (const auto& r : ranges) {
    auto bytes = pread_exact_vec(*c.file, base + r.start, r.end - r.start);
    if (!bytes) return std::unexpected(bytes.error());
    for (const auto& e : entries) {
      if (e.piece.piece_offset < r.start || e.piece.piece_offset >= r.end) continue;
      std::copy(e.bytes.begin(), e.bytes.end(),
                bytes->begin() + static_cast<std::ptrdiff_t>(e.piece.piece_offset - r.start));
    }
    auto inside = collect_wal_pieces(c.volume->file_table, r.start, r.end);
    if (!inside) return std::unexpected(inside.error());
    prepared.push_back({r.start, std::move(*bytes), std::move(*inside)});
  }

  Wal journal;
  journal.scratch_offset = staging.start;
  journal.scratch_len = ceil_page_sat(byte_budget);
  journal.extents = build_wal_extents(prepared);

  UpgradeState probe = *c.volume->upgrade;
  probe.wal = journal;
  std::vector<DamagedPiece> probe_damaged = c.volume->damaged;
  probe_damaged.insert(probe_damaged.end(), newly_damaged.begin(), newly_damaged.end());
  auto encoded = encode_volume_data_checked(*c.volume, probe, probe_damaged, c.encoding);
  if (!encoded) return std::unexpected(encoded.error());
  if (*encoded + kMetadataSealOverhead > layout.area_len) return ResealStepOutcome{RKind::NoRoom};

  if (!commit_wal_batch(c, std::move(journal), prepared, std::move(newly_damaged)))
    return ResealStepOutcome{RKind::Interrupted};
  return ResealStepOutcome{RKind::Advanced, next_cursor};
}

// ---- Wipe --------------------------------------------------------------------------------------

WipeStepOutcome finish_upgrade(OpenContainer& c) {
  if (!c.volume) return WipeStepOutcome::Interrupted;
  c.volume->upgrade.reset();
  c.dirty = true;
  return commit_v14_metadata(c) ? WipeStepOutcome::Finished : WipeStepOutcome::Interrupted;
}

std::array<std::uint8_t, 32> wipe_stop_fingerprint(const OpenContainer& c) {
  std::vector<std::uint8_t> message;
  const auto put = [&message](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) message.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put(c.file_len);
  if (c.placement) {
    put(c.placement->base_offset);
    put(c.placement->length);
  }
  if (c.volume) {
    const auto& upgrade = c.volume->upgrade;
    put(upgrade && upgrade->wipe_cursor ? *upgrade->wipe_cursor + 1 : 0);
    put(c.volume->file_table.size());
    for (const auto& entry : c.volume->file_table) {
      message.insert(message.end(), entry.id.begin(), entry.id.end());
      put(entry.chunks.size());
      for (const auto& run : entry.chunks) {
        put(run.plain_offset);
        put(run.plain_len);
        put(run.cipher_offset);
        put(run.cipher_len);
        put(run.count);
        put(run.first_chunk_index);
      }
    }
  }
  return vk::crypto::blake3_hash(message);
}

HvResult<WipeStepOutcome> run_upgrade_wipe_step(OpenContainer& c, std::uint64_t budget,
                                                WipeStopReason* stop_reason) {
  const auto stopped = [stop_reason](WipeStopReason why) {
    if (stop_reason) *stop_reason = why;
    return WipeStepOutcome::Stopped;
  };
  if (!c.volume) return std::unexpected(E::locked());
  if (!c.volume->upgrade) return WipeStepOutcome::Finished;
  auto cursor = check_wipe_gate(*c.volume->upgrade);
  if (!cursor) return std::unexpected(cursor.error());
  if (c.dirty && !commit_v14_metadata(c)) return WipeStepOutcome::Interrupted;
  if (!c.v14 || !c.placement) return std::unexpected(E::locked());

  const std::uint64_t base = c.placement->base_offset;
  const std::uint64_t region_len = c.placement->length;
  const V14Layout& layout = c.v14->layout;
  auto extents = collect_file_extents(c.volume->file_table, layout.band, region_len);
  if (!extents) return stopped(WipeStopReason::InconsistentRuns);

  const std::uint64_t wipe_start = layout.band_end - base;
  if (*cursor < base) return std::unexpected(E::corrupted("wipe_cursor"));
  const std::uint64_t usable = usable_span(c);
  const std::uint64_t pos = std::max(*cursor - base, wipe_start);
  const std::uint64_t area_end = std::min(usable, region_len);
  if (pos >= area_end) return finish_upgrade(c);

  const std::uint64_t step = std::max(floor_page(budget), kPage);
  std::uint64_t step_end = std::min(usable, pos > UINT64_MAX - step ? UINT64_MAX : pos + step);

  // Classify the blocks of the step.
  std::vector<ByteRange> free_runs;  // adjacent free blocks joined
  std::vector<ByteRange> mixed;
  const auto classify = [&] {
    free_runs.clear();
    mixed.clear();
    std::size_t scan = 0;
    for (std::uint64_t b = floor_page(pos); b < step_end; b += kPage) {
      const std::uint64_t block_end = b > UINT64_MAX - kPage ? UINT64_MAX : b + kPage;
      const std::uint64_t ws = std::max(b, wipe_start);
      const std::uint64_t we = std::min({region_len, usable, block_end});
      if (we <= ws) continue;
      const std::uint64_t live = live_bytes_in(*extents, scan, ws, we);
      if (live == 0 && b >= wipe_start && block_end <= usable && block_end <= region_len) {
        if (!free_runs.empty() && free_runs.back().end == b) {
          free_runs.back().end = block_end;
        } else {
          free_runs.push_back({b, block_end});
        }
      } else if (live < we - ws) {
        mixed.push_back({b, std::min(usable, block_end)});
      }
      if (block_end == UINT64_MAX) break;
    }
  };
  classify();

  // The staging area of the mixed blocks lies outside the window the step rewrites. The window
  // starts at the first block the step rewrites, so the staging area never meets a target range.
  const std::uint64_t gaps_low = ceil_page_sat(layout.band);
  const std::uint64_t gaps_high = floor_page(region_len);
  std::vector<FreeGap> gaps;
  FreeGap staging{0, 0};
  if (!mixed.empty()) {
    gaps = list_free_gaps(*extents, gaps_low, gaps_high);
    staging = pick_wipe_staging_gap(gaps, floor_page(pos), ceil_page_sat(step_end));
  }
  if (!mixed.empty() && staging.len == 0) {
    // Every free gap lies inside the window, as in a well-filled volume whose free tail the step
    // reaches. The step then ends where the largest gap begins, which leaves that gap outside to
    // stage in; a step that starts inside the gap ends where the gap ends and rewrites free
    // blocks only, so the step after it stages in the gap behind it.
    const FreeGap largest = largest_free_gap(*extents, gaps_low, gaps_high);
    const std::uint64_t largest_end = largest.start + largest.len;
    std::uint64_t cut = step_end;
    if (largest.len > 0 && largest.start > floor_page(pos) && largest.start < step_end) {
      cut = largest.start;
    } else if (largest.len > 0 && largest.start <= pos && pos < largest_end) {
      cut = std::min(step_end, largest_end);
    }
    if (cut < step_end) {
      step_end = cut;
      classify();
      if (!mixed.empty())
        staging = pick_wipe_staging_gap(gaps, floor_page(pos), ceil_page_sat(step_end));
    }
  }
  if (!c.file || !c.file->is_open()) return std::unexpected(E::locked());

  // Blocks without live bytes are overwritten directly: nothing there needs the journal.
  if (!free_runs.empty()) {
    WriteSet set;
    for (const auto& r : free_runs) {
      VK_TRY(add_write_range(set, base + r.start, r.end - r.start));
    }
    for (const auto& r : free_runs) {
      auto noise = random_byte_vec(static_cast<std::size_t>(r.end - r.start));
      if (!noise) return std::unexpected(noise.error());
      if (!pwrite_within_ranges(*c.file, base + r.start, *noise, set))
        return WipeStepOutcome::Interrupted;
    }
    if (!sync_file(*c.file)) return WipeStepOutcome::Interrupted;
  }

  if (!mixed.empty()) {
    if (staging.len == 0) return stopped(WipeStopReason::NoFreePage);
    const std::uint64_t piece_limit =
        std::max<std::uint64_t>(max_pieces_per_page_span(*extents, usable), 1);

    std::vector<PreparedRange> batch;
    std::uint64_t batch_pieces = 0;
    std::uint64_t batch_bytes = 0;
    const auto close_batch = [&]() -> HvResult<std::optional<WipeStepOutcome>> {
      if (batch_bytes > staging.len) return stopped(WipeStopReason::NoFreePage);
      Wal journal;
      journal.scratch_offset = staging.start;
      journal.scratch_len = ceil_page_sat(batch_bytes);
      journal.extents = build_wal_extents(batch);
      const std::uint64_t scratch_len = journal.scratch_len;
      if (!commit_wal_batch(c, std::move(journal), batch, {})) return WipeStepOutcome::Interrupted;
      if (!c.file || !c.file->is_open()) return std::unexpected(E::locked());
      // No copy of live bytes stays behind in the staging gap.
      auto scrubbed = scrub_range(c, base + staging.start, scratch_len);
      if (!scrubbed) return std::unexpected(scrubbed.error());
      if (!*scrubbed) return WipeStepOutcome::Interrupted;
      batch.clear();
      batch_pieces = 0;
      batch_bytes = 0;
      return std::nullopt;
    };

    for (const ByteRange& block : mixed) {
      const std::uint64_t len = block.end - block.start;
      auto pieces = collect_wal_pieces(c.volume->file_table, block.start, block.end);
      if (!pieces) return std::unexpected(pieces.error());
      if (!batch.empty() && (batch_pieces + pieces->size() > piece_limit ||
                             batch_bytes + len > staging.len || batch.size() >= kMaxBatchBlocks)) {
        auto closed = close_batch();
        if (!closed) return std::unexpected(closed.error());
        if (*closed) return **closed;
      }
      auto bytes = pread_exact_vec(*c.file, base + block.start, len);
      if (!bytes) return std::unexpected(bytes.error());
      // One draw of the random source for the block; each free byte takes its own byte of it.
      auto noise = random_byte_vec(static_cast<std::size_t>(len));
      if (!noise) return std::unexpected(noise.error());
      const std::uint64_t fs = std::max(block.start, wipe_start);
      const std::uint64_t fe = std::min(region_len, block.end);
      std::uint64_t at = fs;
      const auto fill = [&](std::uint64_t from, std::uint64_t to) {
        for (std::uint64_t i = from; i < to; ++i)
          (*bytes)[i - block.start] = (*noise)[i - block.start];
      };
      for (const ByteRange& live : live_ranges_in(*extents, fs, fe)) {
        fill(at, live.start);
        at = std::max(at, live.end);
      }
      fill(at, fe);
      batch_pieces += pieces->size();
      batch_bytes += len;
      batch.push_back({block.start, std::move(*bytes), std::move(*pieces)});
    }
    if (!batch.empty()) {
      auto closed = close_batch();
      if (!closed) return std::unexpected(closed.error());
      if (*closed) return **closed;
    }
  }

  if (step_end < area_end) {
    c.volume->upgrade->wipe_cursor = base + step_end;
    c.dirty = true;
    if (!commit_v14_metadata(c)) return WipeStepOutcome::Interrupted;
    return WipeStepOutcome::Advanced;
  }
  return finish_upgrade(c);
}

}  // namespace vk::hidden_vault
