// Backup files on disk: the checks of their paths, the atomic write, the bounded read, and the
// bookkeeping of a saved backup in the login payload.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>

#include "services/backup_writing/login_backup.hpp"
#include "vk/app/login_carrier.hpp"
#include "vk/app/staged_file.hpp"
#include "vk/app/user_file.hpp"
#include "vk/app/user_paths.hpp"
#include "vk/auth/storage_path.hpp"
#include "vk/base/try.hpp"
#include "vk/base/unique_fd.hpp"
#include "vk/codec/utf8.hpp"
#include "vk/crypto/crypto.hpp"

namespace vk::app {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPathLabel = "Backup path";
constexpr std::string_view kBackupExtension = "vornakite-backup";
constexpr std::string_view kRecoveryExtension = "vornakite-recovery";

AppError code(std::string_view text) { return AppError::validation(std::string(text)); }

bool is_normal_name(const fs::path& name) {
  const std::string n = name.string();
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos;
}

// The text after the last dot of the name; none without a dot or when the only dot leads.
std::optional<std::string_view> extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> real_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

bool is_backup_file_path(std::string_view path) {
  if (!path.starts_with('/')) return false;
  const fs::path p{std::string(path)};
  const fs::path name = p.filename();
  if (!is_normal_name(name) || p == p.root_path()) return false;
  const std::string name_text = name.string();
  const auto ext = extension_of(name_text);
  if (!ext || !vk::codec::is_valid_utf8(*ext)) return false;
  return ascii_iequal(*ext, kBackupExtension) || ascii_iequal(*ext, kRecoveryExtension);
}

std::expected<std::string, AppError> check_backup_output_path(std::string_view path) {
  VK_TRY(check_path_text(path, kPathLabel));
  const fs::path p{std::string(path)};
  const fs::path name = p.filename();
  if (!is_normal_name(name) || p.parent_path().empty()) return std::unexpected(code("BACKUP_PATH_INVALID"));
  auto folder = real_path(p.parent_path().string());
  struct stat st {};
  if (!folder || ::stat(folder->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(code("BACKUP_PATH_INVALID"));
  }
  const std::string joined = (fs::path(*folder) / name).string();
  const std::string name_text = name.string();
  const auto ext = extension_of(name_text);
  if (!ext || !ascii_iequal(*ext, kBackupExtension)) {
    return std::unexpected(code("BACKUP_EXTENSION_INVALID"));
  }
  // A file of that name is replaced; anything else there is not: a link (put there by someone
  // else in a shared folder) would be replaced by the backup instead of naming where it goes.
  auto opened = UserFileFolder::open(*folder);
  if (!opened || opened->entry(name_text) == UserFileFolder::Entry::other) {
    return std::unexpected(code("BACKUP_PATH_INVALID"));
  }
  VK_TRY(validate_user_path(joined, kPathLabel, true));
  return joined;
}

std::expected<void, std::string> write_backup_file_atomically(const std::string& path,
                                                              std::span<const std::uint8_t> bytes) {
  const std::string unreachable = "unreachable";
  auto staging = make_carrier_staging_path(path);
  if (!staging) return std::unexpected(unreachable);
  // The folder is opened once, before the copy is made, and so is the staging folder when it is
  // another (the data folder's, for a cloud-synced folder). Every later step (the copy's creation
  // and its name, the check of the backup's name, the rename, the flush and the clean-up) names
  // its file relative to these descriptors, so a folder swapped for another (or a link) on the
  // way never receives the copy, never hands over a file of its own under the copy's name, and
  // keeps nothing of ours. The paths had no link when they were checked: a link at a folder's
  // path when it is opened is a folder swapped since, and the write fails.
  const fs::path destination(path);
  const std::string name = destination.filename().string();
  const std::string staging_name = staging->filename().string();
  reach_file_write_step(FileWriteStep::OpenFolder);
  auto folder = UserFileFolder::open_resolved(destination.parent_path());
  if (!folder) return std::unexpected(unreachable);
  reach_file_write_step(FileWriteStep::OpenStagingFolder);
  std::optional<UserFileFolder> staging_folder;
  if (staging->parent_path() != destination.parent_path()) {
    auto opened = UserFileFolder::open_resolved(staging->parent_path());
    if (!opened) return std::unexpected(unreachable);
    staging_folder.emplace(std::move(*opened));
  }
  const int staging_fd = staging_folder ? staging_folder->fd() : folder->fd();
  // Held until the copy is renamed or removed, so that a save's sweep of its folder keeps it.
  auto hold = StagingFolderHold::acquire_at(staging_fd);
  if (!hold) return std::unexpected(unreachable);
  // A failed write leaves nothing under the staging name.
  if (write_new_flushed_file(staging_fd, staging_name, bytes) != 0) {
    return std::unexpected(unreachable);
  }
  const auto services = carrier_services();
  if (services.before_rename) services.before_rename(*staging);
  // Only a regular file of the name is replaced; a link that appeared there since the check is
  // left alone (a rename would replace the link, never follow it).
  if (folder->entry(name) == UserFileFolder::Entry::other ||
      rename_carrier_file_in(staging_fd, *staging, folder->fd(), destination) != 0) {
    (void)::unlinkat(staging_fd, staging_name.c_str(), 0);
    return std::unexpected(unreachable);
  }
  // A rename that is not yet on disk can vanish at power loss, so the copy does not count until
  // its folder is flushed.
  if (sync_carrier_folder(folder->fd(), destination.parent_path()) != 0) {
    return std::unexpected(unreachable);
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, AppError> read_backup_file(std::string_view path) {
  VK_TRY(check_path_text(path, kPathLabel));
  auto canonical = real_path(std::string(path));
  struct stat st {};
  if (!canonical || ::stat(canonical->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(code("BACKUP_FILE_NOT_FOUND"));
  }
  VK_TRY(validate_user_path(*canonical, kPathLabel, false));
  // Not following a link swapped in after the check, and never waiting on a fifo.
  const int fd = ::open(canonical->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(code("BACKUP_FILE_NOT_FOUND"));
  const vk::base::UniqueFd closer(fd);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(code("BACKUP_FILE_NOT_FOUND"));
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxBackupFileBytes) {
    return std::unexpected(code("BACKUP_FILE_TOO_LARGE"));
  }
  std::vector<std::uint8_t> out(kMaxBackupFileBytes + 1);
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(AppError::io(std::string("backup read failed: ") + std::strerror(errno)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxBackupFileBytes) return std::unexpected(code("BACKUP_FILE_TOO_LARGE"));
  out.resize(got);
  return out;
}

void record_saved_backup_location(AppState& state, const std::string& written_path,
                                  std::span<const std::uint8_t> bundle) {
  const fs::path p(written_path);
  const std::string folder = p.parent_path().string();
  if (folder.empty() || !vk::codec::is_valid_utf8(folder)) return;
  const auto kind = vk::auth::classify_backup_folder_path(folder);
  if (!kind) return;  // a photo library is never a backup location
  if (!vk::codec::is_valid_utf8(written_path)) return;
  const auto digest = vk::crypto::blake3_hash(bundle);
  (void)save_login_payload(
      state, [&](vk::auth::LoginStegoPayloadV1& payload) -> std::expected<void, AppError> {
        payload.backup_locations = {vk::auth::BackupLocationV1{"", written_path, *kind}};
        payload.backup_location.reset();
        payload.last_file_backup_digest = digest;
        return {};
      });
}

void mark_backup_exported(AppState& state, std::uint32_t covered_changes) {
  const auto since_epoch = state.clock.wall().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  const std::uint64_t now = seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
  (void)save_login_payload(
      state, [&](vk::auth::LoginStegoPayloadV1& payload) -> std::expected<void, AppError> {
        payload.changes_since_backup = payload.changes_since_backup > covered_changes
                                           ? payload.changes_since_backup - covered_changes
                                           : 0;
        payload.last_backup_marker = now;
        return {};
      });
}

}  // namespace vk::app
