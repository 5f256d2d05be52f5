#include "vk/app/temp_sweep.hpp"
#include "vk/base/byte_order.hpp"
#include "vk/codec/utf8.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <span>
#include <vector>

namespace vk::app {

namespace {

constexpr std::string_view kMarker = ".vktmp-";

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::optional<std::string> leftover_target_name(std::string_view name) {
  if (name.empty() || name.front() != '.' || !vk::codec::is_valid_utf8(name)) return std::nullopt;
  const std::string_view rest = name.substr(1);
  const std::size_t marker = rest.rfind(kMarker);
  if (marker == std::string_view::npos || marker == 0) return std::nullopt;
  const std::string_view stem = rest.substr(0, marker);
  const std::string_view after = rest.substr(marker + kMarker.size());
  const std::size_t dot = after.find('.');
  const std::string_view token = after.substr(0, dot);
  if (token.size() != 16) return std::nullopt;
  for (char c : token) {
    if (!is_hex(c)) return std::nullopt;
  }
  const std::string_view extension = dot == std::string_view::npos ? "" : after.substr(dot + 1);
  std::string target(stem);
  if (!extension.empty()) target += "." + std::string(extension);
  // The target's own extension decides the carrier kind.
  const std::size_t last = target.rfind('.');
  if (last == std::string::npos || last == 0 || target == "..") return std::nullopt;
  const std::string kind = ascii_lower(std::string_view(target).substr(last + 1));
  if (kind != "png" && kind != "wav") return std::nullopt;
  return target;
}

bool carrier_file_complete(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  const std::string data((std::istreambuf_iterator<char>(in)), {});
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  vk::base::ByteReader in_file({bytes, data.size()});
  if (data.size() >= 8 && std::memcmp(bytes, "\x89PNG\r\n\x1a\n", 8) == 0) {
    (void)in_file.skip(8);
    // Each chunk: its length, type, data and check value. One that does not fit is a file cut off.
    std::uint32_t length = 0;
    std::optional<std::span<const std::uint8_t>> type;
    while (in_file.read_be32(length) && (type = in_file.read_bytes(4))) {
      const auto rest = in_file.read_bytes(std::size_t{length} + 4);
      if (!rest) return false;
      if (std::memcmp(type->data(), "IEND", 4) == 0) {
        // IEND is empty and its check value is fixed.
        return length == 0 && std::memcmp(rest->data(), "\xae\x42\x60\x82", 4) == 0;
      }
    }
    return false;
  }
  if (data.size() >= 12 && std::memcmp(bytes, "RIFF", 4) == 0 &&
      std::memcmp(bytes + 8, "WAVE", 4) == 0) {
    std::uint32_t riff_size = 0;
    return in_file.skip(4) && in_file.read_le32(riff_size) &&
           std::uint64_t{riff_size} + 8 == data.size();
  }
  return false;
}

void sweep_stale_temp_files(const std::string& folder, bool recursive, int depth) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::pair<std::string, unsigned char>> entries;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.emplace_back(name, entry->d_type);
  }
  closedir(dir);
  for (const auto& [name, listed_type] : entries) {
    const std::string path = folder + "/" + name;
    unsigned char type = listed_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (lstat(path.c_str(), &st) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR) {
      if (recursive && depth > 0) sweep_stale_temp_files(path, true, depth - 1);
      continue;
    }
    if (type != DT_REG) continue;
    const auto target_name = leftover_target_name(name);
    if (!target_name) continue;
    const std::string target = folder + "/" + *target_name;
    struct stat st {};
    const bool empty = stat(path.c_str(), &st) != 0 || st.st_size == 0;
    struct stat target_st {};
    if (stat(target.c_str(), &target_st) == 0) {
      unlink(path.c_str());
    } else if (!empty && carrier_file_complete(path)) {
      // Only a whole carrier may take the missing picture's place; a torn one stays for the user.
      rename(path.c_str(), target.c_str());
    }
  }
}

UserFolders read_user_folders(const std::string& home) {
  UserFolders folders;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const std::string base = (config != nullptr && config[0] == '/') ? config : home + "/.config";
  std::ifstream in(base + "/user-dirs.dirs");
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (line.starts_with('#') || eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (value.starts_with("$HOME")) value = home + value.substr(5);
    if (value.empty() || value.front() != '/') continue;
    if (key == "XDG_DOCUMENTS_DIR") folders.documents = value;
    if (key == "XDG_DESKTOP_DIR") folders.desktop = value;
    if (key == "XDG_DOWNLOAD_DIR") folders.downloads = value;
  }
  return folders;
}

}  // namespace vk::app
