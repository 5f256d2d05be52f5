// Files laid out where someone else could, or could not, have planted them, each with the answer a
// check of "may this file be loaded or started" must give. The checks of the decoder module, the
// render program and the rule they share run the same table.
#pragma once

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
  fs::create_directories(open_folder / "inner");
  fs::create_directories(sticky_folder);
  fs::permissions(open_folder, static_cast<fs::perms>(0777));
  fs::permissions(sticky_folder, static_cast<fs::perms>(01777));
  auto file = [&](const fs::path& path, unsigned mode) {
    std::ofstream(path) << content;
    fs::permissions(path, static_cast<fs::perms>(mode));
    return path.string();
  };
  fs::create_symlink(file(dir / "target", 0755), dir / "link");
  return {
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
  };
}

}  // namespace vk::test
