// Folders that common file-sync clients create in the home folder, offered when a backup
// location is added.
#pragma once

#include <string>
#include <vector>

#include "vk/app/dispatch.hpp"

namespace vk::app {

struct BackupFolderSuggestion {
  std::string path;
  std::string provider;
  std::string verdict;  // "cloudSynced", "deviceOnly" or "refusedPhotoLibrary"
  bool writable = false;
};

struct BackupFolderCandidate {
  std::string path;
  std::string provider;
};

// Appends unless a candidate with the same path (component by component) is listed already.
void add_backup_folder_suggestion(std::vector<BackupFolderCandidate>& candidates,
                                  std::string path, std::string provider);
// By provider label, then path, as byte strings.
void sort_backup_folder_suggestions(std::vector<BackupFolderSuggestion>& suggestions);
// The suggestions for a home folder (no session checks).
[[nodiscard]] std::vector<BackupFolderSuggestion> find_backup_folder_suggestions(
    const std::string& home);

void suggest_backup_folders_command(CommandContext& ctx);

}  // namespace vk::app
