// Pure text judgements about where a path points, without touching the file system.
//
// Paths are compared component by component after one normalisation: split at '/' and '\',
// empty pieces dropped, each piece trimmed of Unicode white space and lower-cased with the full
// Unicode mapping. The same folder written with other separators, letter case or stray blanks is
// therefore recognised as the same folder. On Linux that also joins two real folders that differ
// only in case; the backup location lists stored in login payloads were deduplicated under this
// rule, so it is kept.
//
// Callers holding a file-system path (bytes) pass it as text; invalid UTF-8 sequences are read as
// U+FFFD.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vk/auth/wallet_records.hpp"

namespace vk::auth {

[[nodiscard]] std::vector<std::string> split_path_components(std::string_view path);
[[nodiscard]] bool is_same_parent_dir(std::string_view a, std::string_view b);
[[nodiscard]] bool is_path_directly_in_dir(std::string_view file, std::string_view folder);
// `component` must already be normalised by split_path_components.
[[nodiscard]] bool is_cloud_folder_name(std::string_view component);
[[nodiscard]] bool classify_cloud_path(std::string_view path);
// Absent when the folder lies in a photo library; otherwise cloudSynced or deviceOnly.
[[nodiscard]] std::optional<BackupSyncKindV1> classify_backup_folder_path(std::string_view path);

}  // namespace vk::auth
