#include "vk/memory/planted_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "vk/test/planted_file_cases.hpp"
#include "vk/test/temp_dir.hpp"

namespace vk::memory {
namespace {

// A file loaded in is trusted whatever its run bit; a program started must also be runnable.
TEST(PlantedFileTest, OnlyAFileNobodyElseCouldPlantIsTrusted) {
  for (const auto use : {PlantedFileUse::Loaded, PlantedFileUse::Started}) {
    vk::test::TempDir dir;
    const bool started = use == PlantedFileUse::Started;
    for (const auto& c : vk::test::planted_file_cases(dir, "#!/bin/sh\n", started, "program")) {
      EXPECT_EQ(nobody_else_could_plant(c.path, use), c.trusted)
          << c.name << (started ? ", started" : ", loaded");
    }
  }
}

// The descriptor answered is the file that was checked: the same table decides which files are
// opened, and a file renamed over the checked name afterwards is not what the descriptor reads.
TEST(PlantedFileTest, TheOpenedFileIsTheOneChecked) {
  vk::test::TempDir dir;
  for (const auto& c : vk::test::planted_file_cases(dir, "#!/bin/sh\n", true, "program")) {
    const int fd = open_unplanted(c.path, PlantedFileUse::Started);
    EXPECT_EQ(fd >= 0, c.trusted) << c.name;
    if (fd >= 0) close(fd);
  }
  const std::string checked = (dir / "checked").string();
  const std::string swapped = (dir / "swapped").string();
  std::ofstream(checked) << "checked";
  std::ofstream(swapped) << "swapped";
  chmod(checked.c_str(), 0755);
  chmod(swapped.c_str(), 0755);
  const int fd = open_unplanted(checked, PlantedFileUse::Started);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(std::rename(swapped.c_str(), checked.c_str()), 0);
  char read_back[16] = {};
  EXPECT_EQ(pread(fd, read_back, sizeof read_back, 0), 7);
  EXPECT_STREQ(read_back, "checked");
  close(fd);
}

}  // namespace
}  // namespace vk::memory
