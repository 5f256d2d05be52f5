#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "services/backup_writing/login_backup.hpp"
#include "services/backup_writing/backup_targets.hpp"
#include "services/backup_writing/recovery_bundle_file.hpp"
#include "vk/app/login_carrier.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/app/staged_file.hpp"
#include "vk/app/user_file.hpp"
#include "vk/app/user_paths.hpp"
#include "vk/auth/backup_bundle.hpp"
#include "vk/auth/storage_path.hpp"
#include "vk/base/try.hpp"
#include "vk/codec/base64.hpp"
#include "vk/codec/utf8.hpp"
#include "vk/stego/stego.hpp"

namespace vk::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPngPathLabel = "PNG path";

AppError path_invalid() { return AppError::validation("RECOVERY_BACKUP_PNG_PATH_INVALID"); }

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The text after the last dot; none for a name without a dot, a name whose only dot leads, "..".
std::optional<std::string_view> file_extension(std::string_view name) {
  if (name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool is_normal_name(const fs::path& name) {
  return !name.empty() && name != "." && name != "..";
}

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

nlohmann::ordered_json backup_target_result_json(const BackupTargetResult& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["directory"] = result.directory;
  out["written"] = result.written;
  out["proven"] = result.proven;
  out["error"] = result.error ? nlohmann::ordered_json(*result.error) : nlohmann::ordered_json();
  return out;
}

std::string backup_target_directory(std::string_view carrier_path) {
  const fs::path parent = fs::path(std::string(carrier_path)).parent_path();
  std::string text = parent.string();
  if (!vk::codec::is_valid_utf8(text)) return {};
  return text;
}

std::expected<std::string, AppError> check_recovery_png_path(std::string_view path,
                                                             bool must_exist, bool allow_jpeg) {
  VK_TRY(check_path_text(path, kPngPathLabel));
  const fs::path given{std::string(path)};
  const fs::path name = given.filename();
  const fs::path parent = given.parent_path();
  if (!is_normal_name(name) || parent.empty()) return std::unexpected(path_invalid());
  std::error_code ec;
  const fs::path folder = fs::canonical(parent, ec);
  if (ec || !fs::is_directory(folder, ec) || ec) return std::unexpected(path_invalid());
  const fs::path joined = folder / name;
  const std::string name_text = name.string();
  const auto ext = file_extension(name_text);
  const bool ext_ok =
      ext && vk::codec::is_valid_utf8(*ext) &&
      (ascii_iequals(*ext, "png") ||
       (allow_jpeg && (ascii_iequals(*ext, "jpg") || ascii_iequals(*ext, "jpeg"))));
  if (!ext_ok) return std::unexpected(AppError::validation("RECOVERY_BACKUP_PNG_EXTENSION_INVALID"));
  if (must_exist && !fs::is_regular_file(joined, ec)) {
    return std::unexpected(AppError::validation("RECOVERY_BACKUP_PNG_NOT_FOUND"));
  }
  VK_TRY(validate_user_path(joined.string(), kPngPathLabel, !must_exist));
  return joined.string();
}

std::expected<std::string, AppError> extract_recovery_backup_png(AppState& state,
                                                                 std::string_view path) {
  VK_TRY(require_writable_primary_session(state));
  auto checked = check_recovery_png_path(path, true, false);
  if (!checked) return std::unexpected(checked.error());
  auto picture = vk::stego::load_picture_rgba(*checked);
  if (!picture) {
    return std::unexpected(
        AppError::invalid_carrier("cannot open carrier PNG: " + picture.error().message()));
  }
  auto data = vk::stego::stego_extract(vk::stego::StegoMode::Stealth, *picture,
                                       recovery_picture_key());
  if (!data) return std::unexpected(AppError::validation("RECOVERY_BACKUP_PNG_EXTRACT_FAILED"));
  return vk::codec::base64_encode(data->bytes());
}

std::expected<void, AppError> check_not_login_folder(AppState& state, std::string_view folder) {
  std::string login_folder;
  {
    auto session = state.session.lock();
    if (!session || !**session || !(**session)->path) return {};
    login_folder = fs::path(std::string((**session)->path->view())).parent_path().string();
  }
  if (login_folder.empty() || !vk::codec::is_valid_utf8(login_folder)) return {};
  const auto mine = vk::auth::split_path_components(login_folder);
  const auto theirs = vk::auth::split_path_components(folder);
  if (!mine.empty() && mine == theirs) {
    return std::unexpected(AppError::validation("BACKUP_FOLDER_IS_LOGIN_FOLDER"));
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, AppError> encode_recovery_png(
    const vk::stego::Picture& picture) {
  auto png = vk::stego::encode_png(picture);
  if (!png) return std::unexpected(AppError::internal("carrier PNG encode failed: " + png.error().message()));
  return std::move(*png);
}

std::expected<void, AppError> write_png_file_atomically(const fs::path& path,
                                                        std::span<const std::uint8_t> bytes) {
  const fs::path name = path.filename();
  const fs::path parent = path.parent_path();
  if (parent.empty() || !is_normal_name(name) || !vk::codec::is_valid_utf8(name.string())) {
    return std::unexpected(path_invalid());
  }
  const std::string temp_name =
      "." + name.string() + ".tmp-" + std::to_string(static_cast<long>(::getpid()));
  const fs::path temp = parent / temp_name;
  // The folder is opened once, before the copy is made, and every later step (removing a
  // leftover, the copy's creation and name, the rename, the flush, the clean-up) names its file
  // relative to it, so a folder swapped for another (or a link) on the way never receives the
  // copy, never hands over a file of its own under its name, and keeps nothing of ours. The
  // checked path had no link: one at the folder's path now is a folder swapped since.
  reach_file_write_step(FileWriteStep::OpenFolder);
  auto folder = UserFileFolder::open_resolved(parent);
  if (!folder) {
    return std::unexpected(AppError::io("carrier PNG write failed: " + errno_text(folder.error())));
  }
  (void)folder->remove(temp_name);
  if (const int err = write_new_flushed_file(folder->fd(), temp_name, bytes); err != 0) {
    return std::unexpected(AppError::io("carrier PNG write failed: " + errno_text(err)));
  }
  const auto services = carrier_services();
  if (services.before_rename) services.before_rename(temp);
  if (const int err = rename_carrier_file_in(folder->fd(), temp, folder->fd(), path); err != 0) {
    (void)folder->remove(temp_name);
    return std::unexpected(AppError::io("carrier PNG commit failed: " + errno_text(err)));
  }
  if (const int err = sync_carrier_folder(folder->fd(), parent); err != 0) {
    return std::unexpected(AppError::io("carrier PNG commit failed: folder flush: " + errno_text(err)));
  }
  return {};
}

BackupTargetResult write_png_backup_target(AppState& state,
                                           const vk::auth::BackupLocationV1& location,
                                           std::span<const std::uint8_t> file,
                                           std::span<const std::uint8_t> master_seed) {
  BackupTargetResult result;
  result.directory = backup_target_directory(location.carrierPath);
  auto unreachable = [&]() {
    result.written = false;
    result.proven = false;
    result.error = std::string(kTargetUnreachable);
    return result;
  };
  std::error_code ec;
  if (location.coverPath.empty() || !fs::is_regular_file(location.coverPath, ec)) return unreachable();
  if (!check_not_login_folder(state, result.directory)) return unreachable();
  auto cover = check_recovery_png_path(location.coverPath, true, true);
  if (!cover) return unreachable();
  auto target = check_recovery_png_path(location.carrierPath, false, false);
  if (!target) return unreachable();
  auto picture = vk::stego::load_picture_rgba(*cover);
  if (!picture) return unreachable();
  if (!recovery_bundle_fits(file.size(), picture->width, picture->height)) return unreachable();
  if (!vk::stego::stego_embed(vk::stego::StegoMode::Stealth, *picture, file, recovery_picture_key())) {
    return unreachable();
  }
  auto png = encode_recovery_png(*picture);
  picture->pixels.clear();
  picture->pixels.shrink_to_fit();
  if (!png) return unreachable();
  if (!write_png_file_atomically(*target, *png)) return unreachable();

  result.written = true;
  result.proven = false;
  result.error = std::string(kTargetProofFailed);
  auto text = extract_recovery_backup_png(state, location.carrierPath);
  if (!text) return result;
  auto bytes = vk::codec::base64_decode_strict(*text);
  if (!bytes || bytes->size() != file.size() ||
      !std::equal(bytes->begin(), bytes->end(), file.begin())) {
    return result;
  }
  auto carried = read_recovery_bundle_file(*bytes);
  if (!carried) return result;
  if (!vk::auth::open_backup_payload_with_master_phrase(carried->bundle, master_seed)) return result;
  result.proven = true;
  result.error.reset();
  return result;
}

bool prove_plain_backup_file(std::string_view path, std::span<const std::uint8_t> bundle,
                             std::span<const std::uint8_t> master_seed) {
  auto read = read_backup_file(path);
  if (!read || read->size() != bundle.size() ||
      !std::equal(read->begin(), read->end(), bundle.begin())) {
    return false;
  }
  return vk::auth::open_backup_payload_with_master_phrase(*read, master_seed).has_value();
}

BackupTargetResult write_plain_backup_target(const vk::auth::BackupLocationV1& location,
                                             std::span<const std::uint8_t> bundle,
                                             std::span<const std::uint8_t> master_seed) {
  BackupTargetResult result;
  result.directory = backup_target_directory(location.carrierPath);
  result.error = std::string(kTargetUnreachable);
  std::error_code ec;
  const fs::path parent = fs::path(location.carrierPath).parent_path();
  if (parent.empty() || !fs::is_directory(parent, ec)) return result;
  auto checked = check_backup_output_path(location.carrierPath);
  if (!checked) return result;
  if (!write_backup_file_atomically(*checked, bundle)) return result;
  result.written = true;
  if (prove_plain_backup_file(location.carrierPath, bundle, master_seed)) {
    result.proven = true;
    result.error.reset();
  } else {
    result.error = std::string(kTargetProofFailed);
  }
  return result;
}

}  // namespace vk::app
