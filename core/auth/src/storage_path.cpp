#include "vk/auth/storage_path.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>

namespace vk::auth {
namespace {

// Trims Unicode White_Space from both ends and lower-cases with the full mapping (context-aware,
// so a capital sigma at the end of a word becomes the final sigma).
std::string normalise_piece(std::string_view piece) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(piece.data(), static_cast<int32_t>(piece.size())));
  int32_t start = 0;
  int32_t end = text.length();
  while (start < end && u_hasBinaryProperty(text.char32At(start), UCHAR_WHITE_SPACE)) {
    start = text.moveIndex32(start, 1);
  }
  while (end > start) {
    const int32_t prev = text.moveIndex32(end, -1);
    if (!u_hasBinaryProperty(text.char32At(prev), UCHAR_WHITE_SPACE)) break;
    end = prev;
  }
  icu::UnicodeString trimmed(text, start, end - start);
  trimmed.toLower(icu::Locale::getRoot());
  std::string out;
  trimmed.toUTF8String(out);
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool is_photo_library_component(std::string_view c) {
  return c == "camera roll" || c == "dcim" || ends_with(c, ".photoslibrary") ||
         ends_with(c, ".photolibrary") || ends_with(c, ".aplibrary");
}

}  // namespace

std::vector<std::string> split_path_components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      // Emptiness is judged before trimming: a piece of only blanks stays, as an empty component.
      if (i > start) out.push_back(normalise_piece(path.substr(start, i - start)));
      start = i + 1;
    }
  }
  return out;
}

bool is_same_parent_dir(std::string_view a, std::string_view b) {
  auto pa = split_path_components(a);
  if (pa.empty()) return false;
  pa.pop_back();
  if (pa.empty()) return false;
  auto pb = split_path_components(b);
  if (pb.empty()) return false;
  pb.pop_back();
  return pa == pb;
}

bool is_path_directly_in_dir(std::string_view file, std::string_view folder) {
  auto pf = split_path_components(file);
  if (pf.empty()) return false;
  pf.pop_back();
  if (pf.empty()) return false;
  return pf == split_path_components(folder);
}

bool is_cloud_folder_name(std::string_view c) {
  static constexpr std::array<std::string_view, 12> kWholeNames = {
      "pcloud",       "dropbox",      "onedrive",         "owncloud",
      "nextcloud",    "googledrive",  "cloudstorage",     "icloud drive",
      "google drive", "proton drive", "mobile documents", "com~apple~clouddocs"};
  static constexpr std::array<std::string_view, 7> kStems = {
      "onedrive",    "googledrive",  "google drive", "dropbox",
      "protondrive", "proton drive", "nextcloud"};
  if (std::find(kWholeNames.begin(), kWholeNames.end(), c) != kWholeNames.end()) return true;
  for (std::string_view stem : kStems) {
    if (!starts_with(c, stem)) continue;
    const std::string_view rest = c.substr(stem.size());
    if (starts_with(rest, " - ") || starts_with(rest, " (")) return true;
    if (starts_with(rest, "-") && rest.find('@') != std::string_view::npos) return true;
  }
  return false;
}

bool classify_cloud_path(std::string_view path) {
  const auto parts = split_path_components(path);
  return std::any_of(parts.begin(), parts.end(),
                     [](const std::string& c) { return is_cloud_folder_name(c); });
}

std::optional<BackupSyncKindV1> classify_backup_folder_path(std::string_view path) {
  const auto parts = split_path_components(path);
  if (std::any_of(parts.begin(), parts.end(),
                  [](const std::string& c) { return is_photo_library_component(c); })) {
    return std::nullopt;
  }
  if (std::any_of(parts.begin(), parts.end(),
                  [](const std::string& c) { return is_cloud_folder_name(c); })) {
    return BackupSyncKindV1::cloudSynced;
  }
  return BackupSyncKindV1::deviceOnly;
}

}  // namespace vk::auth
