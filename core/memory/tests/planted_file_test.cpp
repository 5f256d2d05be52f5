#include "vk/memory/planted_file.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vk::memory
