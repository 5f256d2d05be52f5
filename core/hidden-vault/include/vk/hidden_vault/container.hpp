// A container file as a whole: creating one (v14 or legacy), the open container handle, metadata
// generations (v14 commit, legacy flush), close and drop, opening a v14 volume from its locator,
// and the replay of an interrupted write-ahead journal.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vk/hidden_vault/camouflage.hpp"
#include "vk/hidden_vault/file_io.hpp"
#include "vk/hidden_vault/headers.hpp"
#include "vk/hidden_vault/keys.hpp"
#include "vk/hidden_vault/layout.hpp"
#include "vk/hidden_vault/volume_data.hpp"

namespace vk::hidden_vault {

// Where the open volume lies: for v14 the region start and length, for a legacy volume the start
// of its metadata area (its region start) and the volume length; plus the current sealed length.
struct Placement {
  std::uint64_t base_offset = 0;
  std::uint64_t length = 0;
  std::uint64_t sealed_len = 0;
};

struct V14State {
  V14Layout layout;
  V14Locator locator;
  std::uint64_t generation = 0;
  Digest metadata_digest{};
  std::array<bool, 3> stale{};  // S0, S1, S2
  V14Header header;             // the header chosen at open; commits carry its other fields on
};

struct LegacyState {
  std::uint8_t counter = 0;
  std::vector<std::uint64_t> header_slots;
  std::string header_aad;
  V13Header header;  // the other header fields, rewritten unchanged by each flush
};

struct OpenContainerData {
  std::string path;
  std::unique_ptr<FileIo> file;
  std::uint64_t file_len = 0;
  std::optional<Placement> placement;
  std::optional<VolumeData> volume;
  bool dirty = false;
  // The data end of the file table as it was last read from or written to the file: new chunks
  // go above it even when the table in memory lists less (a removal not yet flushed).
  std::uint64_t flushed_data_end = 0;
  std::optional<SecretBuffer> volume_key;
  SecretBuffer content_key;
  std::uint8_t volume_byte = kNoVolume;
  RescueFields rescue;
  std::optional<V14State> v14;
  LegacyState legacy;
  // The image of the next v14 metadata area write, and whether its filler is fresh (filled
  // after the last write and not yet written).
  std::vector<std::uint8_t> commit_area;
  bool commit_area_fresh = false;
  // The encoded head of `volume` as last committed; cleared when the container closes.
  VolumeEncodingCache encoding;
};

// The handle of one open container. Dropping it closes it (a dirty volume is flushed, a failure
// of that flush is dropped), wipes its keys and closes the file.
class OpenContainer : public OpenContainerData {
 public:
  OpenContainer() = default;
  OpenContainer(OpenContainer&& other) noexcept;
  OpenContainer& operator=(OpenContainer&& other) noexcept;
  OpenContainer(const OpenContainer&) = delete;
  OpenContainer& operator=(const OpenContainer&) = delete;
  ~OpenContainer();
};

// Writes the volume data back when dirty: v14 through commit_v14_metadata, legacy by the flush.
[[nodiscard]] HvResult<void> flush_container(OpenContainer& container);
// Writes the next metadata generation of a v14 volume.
[[nodiscard]] HvResult<void> commit_v14_metadata(OpenContainer& container);
// Flushes when dirty (ignoring a failure), then wipes and drops the volume key.
void close_container(OpenContainer& container);
// close_container, then releases every secret and closes the file.
void drop_container(OpenContainer&& container);
// Ends work that was stopped half-way: the changes in memory since the last flush are dropped, not
// written, so the file keeps its last saved state exactly as an interrupted write leaves it
// (chunks written since are unreferenced space); then the keys and the volume are released and
// the file closed. The handle stays, empty.
void abandon_container(OpenContainer& container);

// Opens the outer volume of a v14 container: the newest header generation whose metadata is
// intact, then the journal replay. `file` is the container opened for reading and writing; the
// open container keeps it. nullopt: no header candidate passed (no valid header).
[[nodiscard]] HvResult<std::optional<OpenContainer>> open_v14_volume(
    std::string path, std::unique_ptr<FileIo> file, std::uint64_t file_size, ByteView cek,
    const V14Locator& locator, ByteView password_key);

// The checks of a journal before it is replayed ("wal_g", "wal_count", "wal_size", "wal_extent",
// "wal_total", "wal_overlap"); positions are relative to `base` (the region start).
[[nodiscard]] HvResult<void> check_wal(const Wal& wal, std::uint64_t base, std::uint64_t region_len,
                                       std::uint64_t band, std::uint64_t file_len);

// Finishes an interrupted journal of the open v14 volume (called by open_v14_volume).
[[nodiscard]] HvResult<void> replay_wal(OpenContainer& container);

// Writes a legacy metadata half: the sealed bytes at region_start + (counter & 1) * half, the rest
// of the half random, through a write set of exactly that half.
[[nodiscard]] HvResult<void> write_legacy_metadata(FileIo& file, std::uint64_t region_start,
                                                   std::uint64_t region_len, std::uint8_t counter,
                                                   ByteView sealed, RandomFiller& filler);

// ---- Creation ----------------------------------------------------------------------------------

class ContainerCreateOptions {
 public:
  std::optional<Argon2idParams> custom_argon2;
  std::string path;
  std::optional<SecretBuffer> outer_password;
  std::optional<SecretBuffer> hidden_secret;  // set by hidden_password / discarded_hidden_password
  std::optional<SecretBuffer> app_root_key;   // set by with_ark
  std::uint64_t size = 0;
  std::uint64_t outer_region_len = 0;
  std::uint64_t hidden_region_len = 0;
  std::uint8_t camouflage = kNoCamouflage;
  bool hidden_is_primary = false;
  bool explicit_lengths = false;
  bool platform_key_fallback = false;
  bool v14 = false;
  std::uint8_t kdf_level = 3;

  ContainerCreateOptions& with_outer_password(std::string_view password);
  // A password to work in the hidden volume.
  ContainerCreateOptions& hidden_password(std::string_view password);
  // A hidden volume of shape only: its password is random and is not kept anywhere.
  ContainerCreateOptions& discarded_hidden_password();
  // Stores the App Root Key; a key stored earlier is wiped first.
  ContainerCreateOptions& with_ark(SecretBuffer app_root_key);
  ContainerCreateOptions& with_platform_key_fallback();
};

// Creates the container file and returns it open. The options' secrets are wiped on every path;
// any failure after the file exists removes it.
[[nodiscard]] HvResult<OpenContainer> create_container_v14(ContainerCreateOptions options);

// The Argon2id parameters a legacy creation of `options` runs with (custom or level table,
// through the cost policy).
[[nodiscard]] Argon2idParams creation_argon2_params(const ContainerCreateOptions& options);

}  // namespace vk::hidden_vault
