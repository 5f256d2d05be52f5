// Files laid out where someone else could, or could not, have planted them, each with the answer a
// check of "may this file be loaded or started" must give. The checks of the decoder module, the
// render program and the rule they share run the same table.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "vk/test/temp_dir.hpp"

namespace vk::test {

struct PlantedFileCase {
  std::string name;
  std::string path;
  bool trusted;
};

// Made in `dir`, each file holding `content`. `must_be_runnable`: a file its owner may not run is
// refused too. `relative` is a bare file name, refused because it names no fixed place.
inline std::vector<PlantedFileCase> planted_file_cases(const TempDir& dir, std::string_view content,
                                                       bool must_be_runnable,
                                                       const std::string& relative) {
  namespace fs = std::filesystem;
  const fs::path open_folder = dir / "open";
  const fs::path sticky_folder = dir / "sticky";
  const fs::path group_folder = dir / "group-open";
  const fs::path others_folder = dir / "others";
  const fs::path others_sticky_folder = dir / "others-sticky";
  fs::create_directories(open_folder / "inner");
  fs::create_directories(sticky_folder);
  fs::create_directories(group_folder);
  fs::create_directories(others_folder);
  fs::create_directories(others_sticky_folder);
  fs::permissions(open_folder, static_cast<fs::perms>(0777));
  fs::permissions(sticky_folder, static_cast<fs::perms>(01777));
  fs::permissions(group_folder, static_cast<fs::perms>(0775));
  fs::permissions(others_sticky_folder, static_cast<fs::perms>(01777));
  auto file = [&](const fs::path& path, unsigned mode) {
    std::ofstream(path) << content;
    fs::permissions(path, static_cast<fs::perms>(mode));
    return path.string();
  };
  fs::create_symlink(file(dir / "target", 0755), dir / "link");
  const std::string in_group_folder = file(group_folder / "f", 0755);
  const std::string in_others_folder = file(others_folder / "f", 0755);
  const std::string in_others_sticky_folder = file(others_sticky_folder / "f", 0755);
  // Folders of another user (only root can give a folder away): that user may replace what they
  // hold, even in a sticky folder, where the folder's owner may remove any entry.
  const bool other_owner = geteuid() == 0 && chown(others_folder.c_str(), 65534, 65534) == 0 &&
                           chown(others_sticky_folder.c_str(), 65534, 65534) == 0;
  std::vector<PlantedFileCase> cases = {
      {"private file", file(dir / "good", 0755), true},
      {"owner-only file", file(dir / "mine", 0700), true},
      {"not runnable", file(dir / "plain", 0644), !must_be_runnable},
      {"in a sticky folder", file(sticky_folder / "f", 0755), true},
      {"not runnable, in a sticky folder", file(sticky_folder / "plain", 0644), !must_be_runnable},
      {"group-writable file", file(dir / "group", 0775), false},
      {"world-writable file", file(dir / "world", 0757), false},
      {"world-writable, not runnable", file(dir / "world-plain", 0646), false},
      {"in a folder anyone may write to", file(open_folder / "f", 0755), false},
      {"not runnable, in a folder anyone may write to", file(open_folder / "plain", 0644), false},
      {"below such a folder", file(open_folder / "inner" / "f", 0755), false},
      {"a link", (dir / "link").string(), false},
      {"a folder", dir.path().string(), false},
      {"missing", (dir / "none").string(), false},
      {"relative", relative, false},
      {"in a group-writable folder", in_group_folder, false},
  };
  if (other_owner) {
    cases.push_back({"in a folder of another user", in_others_folder, false});
    cases.push_back({"in a sticky folder of another user", in_others_sticky_folder, false});
  }
  return cases;
}

}  // namespace vk::test
