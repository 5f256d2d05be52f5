#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "backup_suggestions/backup_suggestions_commands.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/auth/storage_path.hpp"
#include "vk/base/try.hpp"
#include "vk/codec/utf8.hpp"

namespace vk::app {

namespace fs = std::filesystem;

namespace {

struct SyncFolder {
  const char* name;
  const char* provider;
};

constexpr SyncFolder kSyncFolders[] = {
    {"Nextcloud", "nextcloud"}, {"Dropbox", "dropbox"}, {"OneDrive", "onedrive"},
    {"Sync", "syncthing"},      {"ownCloud", "owncloud"}, {"Google Drive", "google-drive"},
};

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// HOME when set and not empty, else the user database; then HOME as it is; then USERPROFILE.
std::optional<std::string> home_folder() {
  const auto home = env_text("HOME");
  if (home && !home->empty()) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return std::string(found->pw_dir);
  }
  if (home) return home;
  return env_text("USERPROFILE");
}

nlohmann::ordered_json suggestion_json(const BackupFolderSuggestion& s) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["path"] = s.path;
  out["provider"] = s.provider;
  out["verdict"] = s.verdict;
  out["writable"] = s.writable;
  return out;
}

}  // namespace

void add_backup_folder_suggestion(std::vector<BackupFolderCandidate>& candidates, std::string path,
                                  std::string provider) {
  const fs::path wanted(path);
  for (const auto& c : candidates) {
    if (fs::path(c.path) == wanted) return;  // compares component by component
  }
  candidates.push_back({std::move(path), std::move(provider)});
}

void sort_backup_folder_suggestions(std::vector<BackupFolderSuggestion>& suggestions) {
  std::sort(suggestions.begin(), suggestions.end(), [](const auto& a, const auto& b) {
    if (a.provider != b.provider) return a.provider < b.provider;
    return a.path < b.path;
  });
}

std::vector<BackupFolderSuggestion> find_backup_folder_suggestions(const std::string& home) {
  std::vector<BackupFolderCandidate> candidates;
  for (const auto& folder : kSyncFolders) {
    add_backup_folder_suggestion(candidates, (fs::path(home) / folder.name).string(),
                                 folder.provider);
  }
  std::vector<BackupFolderSuggestion> out;
  for (auto& c : candidates) {
    struct stat st {};
    if (::stat(c.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (!vk::codec::is_valid_utf8(c.path)) continue;
    BackupFolderSuggestion s;
    const auto kind = vk::auth::classify_backup_folder_path(c.path);
    s.verdict = kind ? std::string(vk::auth::backup_sync_kind_text(*kind)) : "refusedPhotoLibrary";
    struct stat again {};
    s.writable = ::stat(c.path.c_str(), &again) == 0 && S_ISDIR(again.st_mode) &&
                 (again.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
    s.path = std::move(c.path);
    s.provider = std::move(c.provider);
    out.push_back(std::move(s));
  }
  if (out.size() > 1) sort_backup_folder_suggestions(out);
  return out;
}

void suggest_backup_folders_command(CommandContext& ctx) {
  ctx.answer([&]() -> std::expected<nlohmann::ordered_json, AppError> {
    VK_TRY(require_unlocked(*ctx.state));
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    {
      auto decoy = ctx.state->is_decoy_session.lock();
      if (!decoy) return std::unexpected(std::move(decoy.error()));
      if (**decoy) return list;
    }
    const auto home = home_folder();
    if (!home) return list;
    for (const auto& s : find_backup_folder_suggestions(*home)) list.push_back(suggestion_json(s));
    return list;
  }());
}

}  // namespace vk::app
