// The hidden-vault commands: opening a container (with its password or a login backup), the
// session's state, listing and closing, the file and folder commands, search and the folder
// import plan, playlists, creating a container and adding a file. Besides the bodies, the
// routines they are made of: path checks, the creation request rules, the snapshot, removal and
// roll-back, the content step of an add, the rescue open and the open pipeline. The session's
// container and the vault-rescue slots are services (services/container_session,
// services/rescue_entries).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vk/app/app_error.hpp"
#include "vk/app/app_state.hpp"
#include "vk/app/container_work.hpp"
#include "vk/app/dispatch.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/app/user_paths.hpp"
#include "vk/crypto/rescue_slots.hpp"
#include "vk/hidden_vault/camouflage.hpp"
#include "vk/hidden_vault/container.hpp"
#include "vk/memory/secret_buffer.hpp"

namespace vk::app {

namespace hv = vk::hidden_vault;

// ---- Command bodies ----------------------------------------------------------------------------

void open_hidden_vault_command(CommandContext& ctx);
void open_hidden_vault_with_backup_file_command(CommandContext& ctx);
void get_hidden_vault_session_state_command(CommandContext& ctx);
void list_hidden_vault_files_command(CommandContext& ctx);
void close_hidden_vault_command(CommandContext& ctx);
void load_vault_playlists_command(CommandContext& ctx);
void save_vault_playlists_command(CommandContext& ctx);
void default_camouflage_extension_command(CommandContext& ctx);
void create_container_command(CommandContext& ctx);
void add_to_hidden_vault_command(CommandContext& ctx);
void write_to_hidden_vault_command(CommandContext& ctx);
void set_hidden_vault_favorite_command(CommandContext& ctx);
void delete_hidden_vault_path_command(CommandContext& ctx);
void rename_hidden_vault_path_command(CommandContext& ctx);
void create_hidden_vault_dir_command(CommandContext& ctx);
void extract_from_hidden_vault_command(CommandContext& ctx);
void plan_hidden_vault_folder_import_command(CommandContext& ctx);
void search_hidden_vault_command(CommandContext& ctx);
void delete_hidden_vault_path_recursive_command(CommandContext& ctx);
void copy_hidden_vault_path_command(CommandContext& ctx);

// ---- Texts and limits --------------------------------------------------------------------------

inline constexpr std::size_t kMaxVaultPathBytes = 512;
inline constexpr std::size_t kMaxHostPathBytes = 4096;
inline constexpr std::string_view kPlaylistsName = ".vornakite-playlists.json";
// A folder import's file that is no longer the regular file the plan saw (a link or something
// else took its place or its folder's): the interface counts it with the plan's skipped entries.
inline constexpr std::string_view kImportEntrySkipped = "IMPORT_ENTRY_SKIPPED";
inline constexpr std::string_view kNoOpenVault = "No open vault.";
// A file to add that is no regular file when it is opened (a pipe, a device, a folder).
inline constexpr std::string_view kSourceNotRegularFile = "File is not a regular file";
// An add that the end of the session (a lock) stopped before it was saved.
inline constexpr std::string_view kAddInterruptedByLock =
    "the vault was locked; the file was not added";
inline constexpr std::string_view kVaultSessionExpired =
    "Vault session expired. Please open it again.";
inline constexpr std::string_view kPathMustNotBeEmpty = "Path must not be empty";
inline constexpr std::uint64_t kMaxEditContentBytes = 2097152;
inline constexpr std::uint64_t kMaxPlaylistsBytes = 524288;
inline constexpr std::uint64_t kMaxEntryMetadataBytes = 16384;
inline constexpr std::uint64_t kFileWindowBytes = 1048576;
inline constexpr std::size_t kMaxVaultSearchResults = 500;
inline constexpr std::size_t kMaxSearchQueryBytes = 128;
inline constexpr std::size_t kMaxImportDepth = 32;
inline constexpr std::size_t kMaxImportFiles = 10000;

// ---- Paths -------------------------------------------------------------------------------------

// The normalised absolute vault path ("/" for blank input), or a Validation refusal.
[[nodiscard]] std::expected<std::string, AppError> normalize_vault_path(std::string_view text);
// normalize_vault_path, refusing the root with "Path must not be empty".
[[nodiscard]] std::expected<std::string, AppError> normalize_target_path(std::string_view text);

// ---- Creation request --------------------------------------------------------------------------

[[nodiscard]] hv::CamouflageKind parse_camouflage_kind(std::string_view text);
[[nodiscard]] std::string_view camouflage_extension(hv::CamouflageKind kind);
// The requested usable bytes of a size preset or size text; never fails (500 MiB fallback).
[[nodiscard]] std::uint64_t parse_container_size(std::string_view text,
                                                 std::optional<std::uint64_t> custom_size_bytes);
[[nodiscard]] std::expected<std::string, AppError> check_container_filename(std::string_view text);
[[nodiscard]] std::expected<std::string, AppError> check_container_location(std::string_view text);
// The file name with the kind's extension, a repeated extension at its end counted once.
[[nodiscard]] std::string compose_container_file_name(std::string_view name,
                                                      hv::CamouflageKind kind);
// The whole container file's size for `requested` usable bytes, within the kind's bounds.
[[nodiscard]] std::expected<std::uint64_t, AppError> container_file_size(std::uint64_t requested,
                                                                         hv::CamouflageKind kind);
// (outer volume bytes, hidden volume bytes) of a container with a decoy.
[[nodiscard]] std::pair<std::uint64_t, std::uint64_t> split_decoy_volume_sizes(
    std::uint64_t container_size, std::uint64_t trailer_len);

struct CreateContainerRequest {
  std::string location;
  std::string filename;
  std::string camouflage;
  std::string size;
  std::optional<std::uint64_t> custom_size_bytes;
  vk::memory::SecretString password;
  bool enable_decoy = false;
  std::optional<vk::memory::SecretString> decoy_password;
};
// The request from its object or eight-value array form; the error is the reader's reason.
[[nodiscard]] std::expected<CreateContainerRequest, std::string> decode_create_container_request(
    const nlohmann::json& value);

struct OpenHiddenVaultRequest {
  std::string path;
  vk::memory::SecretString password;
};
// The request from its object or two-string array form.
[[nodiscard]] std::expected<OpenHiddenVaultRequest, std::string> decode_open_hidden_vault_request(
    const nlohmann::json& value);

// ---- Snapshot ----------------------------------------------------------------------------------

[[nodiscard]] std::expected<HiddenVaultSnapshot, AppError> build_hidden_vault_snapshot(
    const hv::OpenContainer& container, const std::string& volume_type);
// Replaces the session's snapshot and stamps its use; a snapshot made for another opening of
// the session (`opened_at`) is dropped.
[[nodiscard]] std::expected<void, AppError> store_hidden_vault_snapshot(
    AppState& state, HiddenVaultSnapshot snapshot,
    std::optional<std::pair<std::uint64_t, std::uint32_t>> opened_at);
[[nodiscard]] bool metadata_marks_favorite(const std::optional<std::string>& metadata);
[[nodiscard]] nlohmann::ordered_json vault_file_record_json(const VaultFileRecord& record);
[[nodiscard]] nlohmann::ordered_json vault_file_records_json(
    const std::vector<VaultFileRecord>& records);
// The folder's records without the playlists file; none when the folder is not in the index.
[[nodiscard]] std::optional<std::vector<VaultFileRecord>> root_entries_without_playlists(
    const HiddenVaultSnapshot& snapshot, const std::string& folder);

[[nodiscard]] std::expected<void, AppError> remove_vault_path_recursive(hv::OpenContainer& c,
                                                                        const std::string& path);
// Removes a half-made entry and saves; always answers an error (the first one, or both).
[[nodiscard]] AppError roll_back_incomplete_entry(hv::OpenContainer& c, const std::string& path,
                                                  AppError first);

// The content step of adding a file: a new entry of `size` bytes at `target`, filled from
// `source_fd` in 1 MiB chunks and saved; on any failure after the entry exists it is removed and
// the container saved again.
[[nodiscard]] std::expected<void, AppError> import_file_content(hv::OpenContainer& c, int source_fd,
                                                                const std::string& target,
                                                                std::uint64_t size,
                                                                ContainerWork* work = nullptr);

// Drops the session record (the slot is locked by the caller), then ends the rest of it.
void end_hidden_vault_session(AppState& state, std::optional<HiddenVaultSession>& slot);

// A container opened through a vault-rescue entry and bound to this machine, with a copy of the
// entry that opened it.
struct RescuedOpen {
  hv::OpenContainer container;
  vk::crypto::VaultRescueEntry entry;
};
// Tries every entry of `password` among the sixteen slots, in slot order, on the container at
// `path` with `hardware_material` (the App Root Key copy); the first that opens and rebinds it
// wins. nullopt when none does: the caller answers "Invalid password".
[[nodiscard]] std::optional<RescuedOpen> rescue_open_container(
    const std::string& path, std::string_view password, const SecretBuffer& hardware_material,
    const vk::crypto::VaultRescueSlotSet& slots);

// The open pipeline: path checks, lease, open (with the rescue attempt), gate and install; runs
// on a blocking thread and answers the HiddenVaultInfo object.
[[nodiscard]] std::expected<nlohmann::ordered_json, AppError> open_hidden_vault_session(
    const std::shared_ptr<AppState>& state, const std::string& path, const vk::memory::SecretString& password);

}  // namespace vk::app
