// The login picture write path: every change to the vault or its settings re-seals the real and
// the decoy payload into a fresh copy of the login picture and renames that copy over the picture.
//
// The rename is the commit point. Before it, any failure leaves the picture on disk byte for byte
// as it was, removes the staging copy and puts the payload in memory back as it was; after it,
// the new state is kept (a failed flush of the folder is reported beside the success, never as a
// failure that would make memory and disk disagree).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vk/app/app_error.hpp"
#include "vk/app/app_state.hpp"
#include "vk/app/session_store.hpp"
#include "vk/auth/entry_records.hpp"
#include "vk/auth/login_payload.hpp"
#include "vk/auth/seal_envelope.hpp"
#include "vk/base/unique_fd.hpp"
#include "vk/memory/secret_buffer.hpp"
#include "vk/memory/zeroizing_allocator.hpp"

namespace vk::app {

using ByteView = std::span<const std::uint8_t>;

enum class CarrierKind { Png };

inline constexpr std::size_t kLoginEnvelopeOverhead = 4239;
inline constexpr std::size_t kLoginPadStep = 2048;
inline constexpr std::size_t kLoginPadMinimum = 16384;

// The picture codec under the write path: the two envelopes, their sealing and the keyed regions
// of the picture. Failures carry the codec's display text.
class LoginCarrierCodec {
 public:
  virtual ~LoginCarrierCodec() = default;
  // The decoy record (version 1, Argon2id 262,144 KiB, 8 passes, 4 lanes) with these entries.
  [[nodiscard]] virtual std::expected<vk::memory::SecretBuffer, std::string> encode_decoy_payload(
      const vk::auth::StegoEntryList& entries) = 0;
  // The entry list sealed under the seal secret, for the payload's `sealed_entries`.
  [[nodiscard]] virtual std::expected<std::vector<std::uint8_t>, std::string> seal_sealed_entries(
      const vk::auth::StegoEntryList& entries, ByteView seal_secret) = 0;
  // The envelope embedded in region 0 (real) or 1 (decoy) of the picture on disk.
  [[nodiscard]] virtual std::expected<vk::memory::SecretBuffer, std::string> extract_login_envelope(
      CarrierKind kind, const std::filesystem::path& picture, ByteView key, int region) = 0;
  // The clear header and the padded size of a login envelope.
  [[nodiscard]] virtual std::expected<std::pair<vk::auth::StegoSealHeaderV2, std::size_t>,
                                      std::string>
  parse_login_seal_envelope(ByteView envelope) = 0;
  // Real (role 0) and decoy (role 1) envelope, both of `padded_size` + 4,239 bytes.
  [[nodiscard]] virtual std::expected<
      std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>, std::string>
  seal_login_envelope_pair(ByteView real_payload, ByteView decoy_payload, ByteView capability,
                           ByteView share, const vk::auth::StegoSealHeaderV2& header,
                           std::size_t padded_size) = 0;
  // Reads the picture, embeds both envelopes and writes the new picture to `staging`. An empty
  // `decoy_envelope` leaves the decoy half of the picture as it is.
  [[nodiscard]] virtual std::expected<void, std::string> embed_login_envelopes_into_png(
      CarrierKind kind, const std::filesystem::path& picture, const std::filesystem::path& staging,
      ByteView real_envelope, ByteView decoy_envelope, ByteView key_region0,
      ByteView key_region1) = 0;
  // Between these two calls a codec may keep the picture that extract_login_envelope decoded, for
  // the embed_login_envelopes_into_png of the same unchanged file that follows, so that a write
  // decodes the picture once. Codecs that keep nothing ignore both.
  virtual void hold_decoded_picture() {}
  virtual void release_decoded_picture() {}
};

// The record model's login picture codec.
[[nodiscard]] std::shared_ptr<LoginCarrierCodec> make_login_carrier_codec();

// Where the machine's 32-byte hardware-binding seed comes from; the error is the hardware layer's
// display text.
using HardwareSeedSource = std::function<std::expected<vk::memory::SecretBuffer, std::string>()>;

// The steps of the login picture's commit: before the two names are exchanged, right after the
// exchange, and after the checks of both names (before the replaced picture is removed).
enum class CommitPoint { BeforeExchange, AfterExchange, AfterChecks };

// The steps of writing a backup file or a recovery picture: the target's folder is opened, the
// folder the staging copy goes into is taken, the copy is created in it, the copy gets its name.
enum class FileWriteStep { OpenFolder, OpenStagingFolder, CreateCopy, NameCopy };

// The services the write path uses. Installed once at start; tests install their own.
struct CarrierServices {
  std::shared_ptr<LoginCarrierCodec> codec;
  HardwareSeedSource hardware_seed;
  // Random bytes for the staging names; returns 0 or an errno value.
  std::function<int(std::span<std::uint8_t>)> random;
  // The rename of a staging copy over its target and the flush of a folder; each returns 0 or an
  // errno value. No rename (the default): the login picture's write exchanges the two names on
  // folder descriptors and checks both afterwards, and other writers use rename(2)
  // (`rename_carrier_file`); tests put failures or pauses in here.
  std::function<int(const std::filesystem::path&, const std::filesystem::path&)> rename_file;
  std::function<int(const std::filesystem::path&)> sync_folder;
  // Called with the staging path after its flush, right before the rename (none by default; tests
  // put another file in its place here).
  std::function<void(const std::filesystem::path&)> before_rename;
  // Opens a file without a name for writing (O_TMPFILE) in the folder open as the descriptor
  // given: an open descriptor, or -1 with errno set when the file system or the sandbox has none.
  // None: openat(2) itself; tests force the named path with it.
  std::function<int(int)> open_unnamed_file;
  // Called at each step of the login picture's commit with the staging path (none by default;
  // tests change the folder there, as a second writer in it could at that moment).
  std::function<void(CommitPoint, const std::filesystem::path&)> at_commit_point;
  // Called right before each step of a backup file's or recovery picture's write (none by
  // default; tests swap the folders there, as another user of a shared folder could).
  std::function<void(FileWriteStep)> at_file_write_step;
};
void install_carrier_services(CarrierServices services);
[[nodiscard]] CarrierServices carrier_services();
// Calls the installed `at_file_write_step`, when there is one.
void reach_file_write_step(FileWriteStep step);

// The installed rename, or rename(2) when none is installed.
[[nodiscard]] int rename_carrier_file(const std::filesystem::path& from,
                                      const std::filesystem::path& to);

// For a writer that holds open the staging copy's folder (`from_folder_fd`) and its target's
// (`to_folder_fd`, often the same): the rename of the copy's name in the one to the target's name
// in the other, and the flush of the target's folder, on those descriptors, so that a folder moved
// or replaced by another (or a link) since it was opened and checked never receives the copy or
// stands in for the one flushed. A test's own rename or flush, when one is installed, is used
// instead, with the paths. 0 or an errno value.
[[nodiscard]] int rename_carrier_file_in(int from_folder_fd, const std::filesystem::path& from,
                                         int to_folder_fd, const std::filesystem::path& to);
[[nodiscard]] int sync_carrier_folder(int folder_fd, const std::filesystem::path& folder);

// A folder that staging copies (a dot and 24 hexadecimal digits) are written into, opened once and
// locked while this process may have a copy in it: shared for the whole write, so that another
// write's sweep of stale copies, which needs the exclusive lock, never removes a running write's
// copy. With `sweep`, the copies a crashed write left are removed first, when no write holds the
// folder. Take it before the staging copy is created and keep it until the copy is renamed or
// removed.
// `keep` (optional) spares a stale-looking copy by its path; login pictures this process read or
// wrote are spared whatever their name.
using StagingKeep = std::function<bool(const std::filesystem::path&)>;
class StagingFolderHold {
 public:
  [[nodiscard]] static std::expected<StagingFolderHold, AppError> acquire(
      const std::filesystem::path& folder, bool sweep = false, const StagingKeep& keep = {});
  // The same hold, without a sweep, on the folder already open as `folder_fd` (which stays the
  // caller's): for a writer that opened the folder once and names everything relative to it.
  [[nodiscard]] static std::expected<StagingFolderHold, AppError> acquire_at(int folder_fd);
  // The folder's descriptor, valid while the hold lives.
  [[nodiscard]] int fd() const { return fd_.get(); }

 private:
  explicit StagingFolderHold(int fd) : fd_(fd) {}
  void lock_shared() const;
  vk::base::UniqueFd fd_;  // closing the folder releases its lock
};

// The data folder: `vornakite` under XDG_DATA_HOME when that is set, not empty and absolute,
// else `.local/share/vornakite` under an absolute HOME; none otherwise (never the working folder).
[[nodiscard]] std::optional<std::filesystem::path> app_data_folder();

// ---- Steps of the write path -------------------------------------------------------------------

[[nodiscard]] std::expected<CarrierKind, AppError> require_png_carrier_path(std::string_view path);
[[nodiscard]] std::optional<vk::memory::SecureBytes> get_cached_login_stego_key(AppState& state);
[[nodiscard]] std::expected<vk::memory::SecureBytes, AppError> load_login_stego_hw_seed();
[[nodiscard]] std::expected<void, AppError> cache_login_stego_key(AppState& state, ByteView key);
[[nodiscard]] std::expected<void, AppError> assemble_entries_for_save(
    AppState& state, vk::auth::LoginStegoPayloadV1& payload);
[[nodiscard]] std::expected<void, AppError> join_store_entries_with_secrets(
    const SessionEntryStore& store, vk::auth::LoginStegoPayloadV1& payload);
[[nodiscard]] vk::auth::LoginStegoPayloadV1 clone_login_stego_payload(
    const vk::auth::LoginStegoPayloadV1& payload);
[[nodiscard]] std::expected<std::optional<SealedStoreEntryList>, AppError>
move_entries_into_session_store(AppState& state, vk::auth::LoginStegoPayloadV1& payload);
[[nodiscard]] std::expected<std::filesystem::path, AppError> make_carrier_staging_path(
    const std::filesystem::path& picture);
void release_carrier_pin(AppState& state);
[[nodiscard]] std::expected<void, AppError> replace_session_store_entries(
    AppState& state, SealedStoreEntryList entries);

// The padded size S of both envelopes: the largest of 16,384, the current padded size and the
// smallest multiple of 2,048 that holds the longer payload plus its 4-byte length.
[[nodiscard]] std::size_t login_padded_size(std::size_t payload_len, std::size_t decoy_len,
                                            std::size_t current_padded);

// What a write that reached the commit point reports besides success.
struct CarrierWriteOutcome {
  // The picture was replaced but its folder could not be flushed ("fsync carrier directory: ").
  std::optional<std::string> folder_flush_failure;
};

// A write that moves the picture to another carrier key: the current envelope is read with the
// key that opened the picture, the new copy is embedded with `new_key`, and `commit` (when set)
// runs after the staging copy is flushed and right before the rename; its failure ends the write
// with the picture unchanged. Once the rename is done the save path caches `new_key`.
struct CarrierRekey {
  ByteView new_key;
  std::function<std::expected<void, AppError>()> commit;
};

// Seals, embeds into a staging copy and renames it over the picture. The encoded payload is wiped
// whatever the outcome. `key` reads the current envelope and, without `rekey`, keys the new copy.
[[nodiscard]] std::expected<CarrierWriteOutcome, AppError> write_login_carrier(
    AppState& state, const std::filesystem::path& picture, CarrierKind kind, ByteView key,
    vk::memory::SecretBuffer encoded_payload, const CarrierRekey* rekey = nullptr);

// ---- The save path -----------------------------------------------------------------------------

// A command's change to the payload (which holds its full entries while the change runs).
using PayloadChange = std::function<std::expected<void, AppError>(vk::auth::LoginStegoPayloadV1&)>;

// What a change step hands to the write: the rollback copy (without entries), the encoded payload
// and the entries sealed for the store (none when no store is open).
struct ChangeStepResult {
  vk::auth::LoginStegoPayloadV1 rollback;
  vk::memory::SecretBuffer encoded;
  std::optional<SealedStoreEntryList> sealed_entries;
};

// The frame every change follows: rollback copy, change, generation step, encoding (entries only
// sealed when the payload says so) and the move of the entries into the store. On failure the
// payload is the rollback copy again.
[[nodiscard]] std::expected<ChangeStepResult, AppError> run_change_step(
    AppState& state, vk::auth::LoginStegoPayloadV1& payload, const PayloadChange& change);

// The change of `arm_login_stego_hardware_seal`: keeps only the sealed credentials, refuses a key
// that is registered already, adds the new one and turns the sealed login on. When
// `recovery_wrapped_seal_secret` holds a value, the payload's field is set to it (or cleared).
[[nodiscard]] PayloadChange arm_hardware_seal_change(
    vk::auth::StoredCredential credential,
    std::optional<std::optional<std::vector<std::uint8_t>>> recovery_wrapped_seal_secret);

[[nodiscard]] AppError serialize_payload_error(std::string_view encoder_text);

// Empties the views a save makes stale: the TOTP code cache (its generation moves on, so a code
// computed from secrets read before the save never enters it afterwards).
void clear_post_save_caches(AppState& state);
// Installs the store entries of the picture just written when the regular install failed.
[[nodiscard]] std::expected<void, AppError> resync_session_entry_store(AppState& state,
                                                                       SealedStoreEntryList saved);

// The read-modify-write of the login picture, serialized under `login_stego_carrier_operation`.
[[nodiscard]] std::expected<CarrierWriteOutcome, AppError> save_login_payload(
    AppState& state, const PayloadChange& change);

// The held carrier-operation lock. The lock is not recursive: a step that already holds it (a
// sign-in) saves through the form below, which takes the caller's guard as proof.
using CarrierOperationGuard = StateMember<Nothing>::Guard;
[[nodiscard]] std::expected<CarrierWriteOutcome, AppError> save_login_payload_holding(
    AppState& state, const CarrierOperationGuard& operation, const PayloadChange& change,
    const CarrierRekey* rekey = nullptr);

// ---- Backup seed -------------------------------------------------------------------------------

}  // namespace vk::app
