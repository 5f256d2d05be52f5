// Every unit test runs with HOME and the XDG folders pointing into a fresh temporary folder, so a
// test never reads or writes a real user's files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "vk/test/temp_dir.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  vk::test::TempDir home;
  const auto set = [&](const char* name, const std::filesystem::path& path) {
    std::filesystem::create_directories(path);
    setenv(name, path.c_str(), 1);
  };
  set("HOME", home.path());
  set("XDG_DATA_HOME", home.path() / ".local/share");
  set("XDG_CONFIG_HOME", home.path() / ".config");
  set("XDG_CACHE_HOME", home.path() / ".cache");
  set("XDG_STATE_HOME", home.path() / ".local/state");
  set("XDG_RUNTIME_DIR", home.path() / "run");
  std::filesystem::permissions(home.path() / "run", std::filesystem::perms::owner_all);
  return RUN_ALL_TESTS();
}
