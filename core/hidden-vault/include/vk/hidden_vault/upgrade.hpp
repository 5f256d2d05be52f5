// The in-place upgrade of a legacy container to format 14: the journal batch and the phase gates
// of the upgrade record, the one-shot conversion with its pre-checks, verification and roll-back,
// the two finishing stages (legacy header wipe, header migration) and the resumption of a
// conversion that a crash left between its stages.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vk/hidden_vault/container.hpp"
#include "vk/hidden_vault/open.hpp"

namespace vk::hidden_vault {

// ---- Upgrade record: phases, gates and the journal batch ---------------------------------------

enum class UpgradePhase : std::uint8_t {
  None,              // no upgrade record
  HeaderWipe,        // created by the conversion; legacy header copies still to overwrite
  HeaderConversion,  // headers wiped; the new header set and the key blob places still due
  Reseal,            // legacy pieces still to reseal
  Wipe,              // free space of the data area still to overwrite
  Inconsistent,      // a combination no step produces
};

// The phase the record of `volume` is in.
[[nodiscard]] UpgradePhase upgrade_phase(const VolumeData& volume);
// Gate of a reseal step: Config "upgrade_not_ready_for_pieces" unless the headers are wiped and
// the cleanup is gone. True when there is reseal work (a legacy storage key is still present).
[[nodiscard]] HvResult<bool> check_reseal_gate(const UpgradeState& state);
// Gate of a wipe step: Config "upgrade_not_ready_for_wipe" / "wipe_cursor_missing"; gives the
// cursor.
[[nodiscard]] HvResult<std::uint64_t> check_wipe_gate(const UpgradeState& state);

// One target range of a journal batch: region-relative start, its new bytes, and the pieces of
// the file table (as committed with the journal) inside it.
struct PreparedRange {
  std::uint64_t start = 0;
  Bytes bytes;
  std::vector<WalPiece> pieces;
};

// The journal extents of `ranges`, in order (plain BLAKE3-256 of each range's bytes).
[[nodiscard]] std::vector<WalExtent> build_wal_extents(const std::vector<PreparedRange>& ranges);

// Writes one batch under the journal: staged copies, sync, commit of the journal (with the newly
// damaged pieces), the targets, sync, commit without the journal. `journal.extents` must describe
// `ranges` in order. Locked without a region or descriptor or upgrade record.
[[nodiscard]] HvResult<void> commit_wal_batch(OpenContainer& container, Wal journal,
                                              const std::vector<PreparedRange>& ranges,
                                              std::vector<DamagedPiece> newly_damaged);

// ---- Planning over a file table ----------------------------------------------------------------

// A chunk run seen as (cipher offset, piece length, count), region-relative.
struct FileExtent {
  std::uint64_t offset = 0;
  std::uint32_t len = 0;
  std::uint32_t count = 0;
  bool operator==(const FileExtent&) const = default;
};

// Every run of the table sorted by offset; nullopt when a run is empty, has a piece length
// outside 28..64 MiB, starts below `low`, ends beyond `high` (or overflows), or overlaps another.
[[nodiscard]] std::optional<std::vector<FileExtent>> collect_file_extents(
    const std::vector<FileTableEntry>& table, std::uint64_t low, std::uint64_t high);

// The largest number of pieces that meet the 4096-aligned window (cut at `bound`) around any one
// piece: how many pieces one page-aligned rewrite can touch. 0 without pieces.
[[nodiscard]] std::uint64_t max_pieces_per_page_span(const std::vector<FileExtent>& extents,
                                                     std::uint64_t bound);

struct FreeGap {
  std::uint64_t start = 0;
  std::uint64_t len = 0;
  bool operator==(const FreeGap&) const = default;
};
// The longest page-aligned gap between the extents inside [low, high); the lowest wins a tie;
// (low, 0) when there is none.
[[nodiscard]] FreeGap largest_free_gap(std::vector<FileExtent> extents, std::uint64_t low,
                                       std::uint64_t high);

// The encoded length of `volume`'s info, table and root with `state` and `damaged` in place of its
// own; the encoded bytes are wiped before they are freed.
[[nodiscard]] HvResult<std::size_t> encode_volume_data_checked(
    const VolumeData& volume, const UpgradeState& state, const std::vector<DamagedPiece>& damaged);
// The same, reusing the container's encoded head of `volume`.
[[nodiscard]] HvResult<std::size_t> encode_volume_data_checked(
    const VolumeData& volume, const UpgradeState& state, const std::vector<DamagedPiece>& damaged,
    VolumeEncodingCache& cache);

// Damaged entries the conversion's size check reserves for a volume of `total_pieces` pieces.
[[nodiscard]] std::uint64_t conversion_damage_reserve(std::uint64_t total_pieces);
// Bytes the staging gap of the extents inside [band, region_len) lacks for the largest piece plus
// 8192 (0 when it is long enough).
[[nodiscard]] std::uint64_t staging_shortfall(const std::vector<FileExtent>& extents,
                                              std::uint64_t band, std::uint64_t region_len);

// ---- File helpers ------------------------------------------------------------------------------

// n bytes from the OS random source in one call; Crypto with the OS error's text.
[[nodiscard]] HvResult<Bytes> random_byte_vec(std::size_t n);
// An OS random-source error code as Crypto with its text.
[[nodiscard]] HiddenVaultError upgrade_error_from_code(int code);

// The places a roll-back overwrites: both locator copies, then the first 4096 bytes of each free
// header slot (S0, S1, S2 not meeting the live legacy index), as absolute (offset, length).
[[nodiscard]] std::vector<ByteRange> collect_region_iovecs(std::uint64_t file_len,
                                                           const V14Layout& layout,
                                                           std::uint8_t legacy_index_half,
                                                           std::uint64_t legacy_index_len);
// Overwrites every range with random bytes, each through its own write set entry, syncing after
// each one.
[[nodiscard]] HvResult<void> write_pieces_and_sync(FileIo& file,
                                                   const std::vector<ByteRange>& pieces);

// ---- Camouflage recognition ---------------------------------------------------------------------

// The signature a legacy file of that camouflage kind starts with (empty for an unknown kind).
[[nodiscard]] Bytes camouflage_signature(std::uint8_t kind);
// The kind whose signature the file starts with (the longest match, the later kind on a tie).
[[nodiscard]] std::optional<std::uint8_t> detect_camouflage(FileIo& file, std::uint64_t file_len);

// ---- Conversion --------------------------------------------------------------------------------

enum class PrecheckCode : std::uint8_t {
  TooSmall = 0,
  InconsistentTable = 1,
  FileListTooLong = 2,
  NoStagingSpace = 3,
  UnsafeDrive = 4,
};
// "UPGRADE_TOO_SMALL", "UPGRADE_INCONSISTENT_TABLE", "UPGRADE_FILE_LIST_TOO_LONG",
// "UPGRADE_NO_STAGING_SPACE", "UPGRADE_UNSAFE_DRIVE".
[[nodiscard]] std::string_view precheck_notice(PrecheckCode code);

struct ConversionOutcome {
  enum class Kind : std::uint8_t { PrecheckFailed, NotEligible, RolledBack, Converted, Failed };
  Kind kind = Kind::Failed;
  PrecheckCode code = PrecheckCode::TooSmall;  // PrecheckFailed
  std::uint64_t amount = 0;                    // excess or missing bytes (codes 2 and 3)
  std::optional<OpenContainer> container;      // the legacy handle, or the format 14 one
  bool camouflage_changed = false;             // Converted
};

// Converts the legacy outer volume of `container` to format 14 in place. Takes the handle, the
// password copy and the upgrade lock descriptor (whose flock the caller holds; it is released and
// closed at the end). `opener` gives the descriptors of the verifying reopen (default: the path).
// Errors before the first write close the handle.
[[nodiscard]] HvResult<ConversionOutcome> convert_container_to_v14(
    OpenContainer container, SecretBuffer password, std::unique_ptr<FileIo> upgrade_lock,
    const FileOpener& opener = {});

// ---- Finishing ---------------------------------------------------------------------------------

// Overwrites the legacy header copies listed in the cleanup with random bytes, then syncs.
[[nodiscard]] HvResult<void> wipe_header_slots(OpenContainer& container);
// wipe_header_slots, then commits headers_wiped.
[[nodiscard]] HvResult<void> wipe_headers_and_commit(OpenContainer& container);
// The finishing step: candidate slots, key blob places (the new blob where it fits), spare band
// areas, camouflage signature, restore of disturbed bytes from the saved images, then the cleanup
// is removed and committed. Gives whether the camouflage bytes changed. No cleanup: false.
[[nodiscard]] HvResult<bool> migrate_headers_to_v14(OpenContainer& container,
                                                    std::optional<Bytes> sealed_blob,
                                                    std::optional<ByteView> password,
                                                    std::optional<ByteView> head_image,
                                                    std::optional<ByteView> tail_image);

struct NamedRegion {
  std::string_view name;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};
// The band areas format 14 leaves empty: the second page of each header slot and the gap before
// S2 (when not empty).
[[nodiscard]] std::vector<ByteRange> v14_spare_ranges(const V14Layout& layout);
// H0, H1, S0, S1, S2, then one "spare" per spare area.
[[nodiscard]] std::vector<NamedRegion> v14_layout_regions(const V14Layout& layout);

// Writes back the bytes of `saved` (taken at `offset`) that differ now and lie in no protected
// range, in runs, with one sync. Gives whether anything was written.
[[nodiscard]] HvResult<bool> restore_outside_ranges(FileIo& file, std::uint64_t offset,
                                                    ByteView saved,
                                                    const std::vector<ByteRange>& protected_ranges);

// Opens the outer volume through the legacy structures only (never the format 14 locator or the
// hidden volume). The content key is consumed. `opener` default: the path, read-write.
[[nodiscard]] HvResult<OpenContainer> open_container_for_upgrade(const std::string& path,
                                                                 ByteView password,
                                                                 SecretBuffer content_key,
                                                                 const FileOpener& opener = {});

// ---- Resumption --------------------------------------------------------------------------------

struct ConversionResumeOutcome {
  enum class Kind : std::uint8_t {
    ResumeUnchanged,
    ResumeHeadersWiped,
    ResumeRolledBack,
    ResumeRollbackFailed,
    ResumeFinished,
    ResumeFailed,
  };
  Kind kind = Kind::ResumeFailed;
  std::optional<OpenContainer> container;  // none with ResumeFailed
  bool camouflage_changed = false;         // ResumeFinished
};

// Completes the stage a crash left undone (or rolls back a conversion whose metadata does not
// describe the legacy volume), then checks the locator copies. Takes the handle, the password
// copy and the upgrade lock descriptor (released and closed at the end).
[[nodiscard]] HvResult<ConversionResumeOutcome> resume_container_conversion(
    OpenContainer container, SecretBuffer password, std::unique_ptr<FileIo> upgrade_lock,
    const FileOpener& opener = {});

// Rewrites the first locator copy (at key area + 9216, else + 13312) that does not open to the
// handle's locator record; nothing when both are right.
[[nodiscard]] HvResult<void> repair_locator_copies(OpenContainer& container);

// ---- Background steps --------------------------------------------------------------------------

struct ResealStepOutcome {
  enum class Kind : std::uint8_t { Advanced, ResealDone, NoRoom, TooManyDamaged, Interrupted };
  Kind kind = Kind::Interrupted;
  std::uint64_t next_cursor = 0;  // Advanced: the piece offset the next step starts from
  bool operator==(const ResealStepOutcome&) const = default;
};

enum class WipeStepOutcome : std::uint8_t { Advanced, Finished, Stopped, Interrupted };

// Why a wipe step answered Stopped. The step cannot go on until the volume changes: the file
// table's runs overlap or leave the data area, or no free whole page is left to stage the live
// bytes of a block through the journal.
enum class WipeStopReason : std::uint8_t { InconsistentRuns, NoFreePage };

// How many damaged pieces (already recorded plus newly quarantined) a volume of `total_pieces`
// pieces may carry before the reseal gives up: one in a hundred, at least 8, at most 64.
[[nodiscard]] std::uint64_t upgrade_damage_limit(std::uint64_t total_pieces);

// The key that masks pieces which open under neither storage key (HKDF-SHA256 of the volume key).
[[nodiscard]] HvResult<SecretBuffer> derive_quarantine_key(ByteView volume_key);
// XORs `bytes` in place with the keyed BLAKE3 output stream of `key` over the piece's file id and
// chunk index (u32 little-endian). Crypto "quarantine key length" unless the key has 32 bytes.
[[nodiscard]] HvResult<void> quarantine_piece(ByteView key, const WalPiece& piece,
                                              std::span<std::uint8_t> bytes);

// One reseal step: from piece offset `cursor` on, reseals a batch of legacy pieces under the
// format 14 storage key through the journal (pieces that open under neither key are masked and
// recorded as damaged). With no legacy piece left it ends the reseal phase. Write failures after
// the first write give Interrupted.
[[nodiscard]] HvResult<ResealStepOutcome> run_upgrade_reseal_step(OpenContainer& container,
                                                                  std::uint64_t cursor);

// One wipe step: overwrites about `budget` bytes (at least 4096) of the data area from the wipe
// cursor on with random bytes, keeping every live piece; blocks that also hold live bytes go
// through the journal. At the end of the data area the upgrade record is removed.
// `stop_reason`, when given, receives the reason of a Stopped answer.
[[nodiscard]] HvResult<WipeStepOutcome> run_upgrade_wipe_step(
    OpenContainer& container, std::uint64_t budget, WipeStopReason* stop_reason = nullptr);
// A digest of what a wipe step's stop depends on (the wipe cursor, the data area and the file
// table's runs): equal digests mean a step would stop again for the same reason.
[[nodiscard]] std::array<std::uint8_t, 32> wipe_stop_fingerprint(const OpenContainer& container);

// Removes the upgrade record and commits: Finished, or Interrupted when the commit fails.
[[nodiscard]] WipeStepOutcome finish_upgrade(OpenContainer& container);

}  // namespace vk::hidden_vault
