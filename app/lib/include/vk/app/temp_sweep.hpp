// Leftover temporaries of interrupted carrier replacements (".<stem>.vktmp-<16 hex>[.ext]" beside
// a PNG or WAV file): removed when the carrier exists, put in its place when it is missing and
// the leftover is complete.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vk::app {

// The target name of a leftover, or nothing when `name` is not one of a carrier kind.
std::optional<std::string> leftover_target_name(std::string_view name);
// True when `path` holds a whole carrier: a PNG whose chunks run to an intact IEND, or a WAV
// whose RIFF length covers exactly the file.
bool carrier_file_complete(const std::string& path);

void sweep_stale_temp_files(const std::string& folder, bool recursive, int depth);

// The user's Documents, Desktop and Downloads folders from user-dirs.dirs (empty when unset).
struct UserFolders {
  std::optional<std::string> documents;
  std::optional<std::string> desktop;
  std::optional<std::string> downloads;
};
UserFolders read_user_folders(const std::string& home);

}  // namespace vk::app
