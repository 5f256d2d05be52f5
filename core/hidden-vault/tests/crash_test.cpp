// Crash consistency of the metadata writes: every cut of a v14 commit and of a legacy flush, under
// both crash models, reopens with the old or the new generation intact; and the same on real files
// with a child process that dies at a fail point.
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "container_fixture.hpp"

namespace vk::hidden_vault {
namespace {

using fixture::ContainerTest;
using vk::test::CrashDisk;
using vk::test::CrashModel;
using vk::test::Image;

void add_file(OpenContainer& c, const std::string& name) {
  // An id of its own (the open refuses a table with two equal ids).
  FileTableEntry e = fixture::file_entry(c.volume->root_id, name, 0x66);
  e.id[0] = static_cast<std::uint8_t>(c.volume->file_table.size());
  c.volume->file_table.push_back(std::move(e));
  ++c.volume->info.file_count;
  c.dirty = true;
}

bool has_file(const VolumeData& v, const std::string& name) {
  for (const auto& e : v.file_table) {
    if (e.name == name) return true;
  }
  return false;
}

class CrashTest : public ContainerTest {};

TEST_F(CrashTest, V14CommitSurvivesEveryCutPowerCut) {
  // Start from generation 1 so both areas hold a generation.
  Image image = fixture::make_image(fixture::v14_options(path("c"), 3 * kMiB));
  {
    CrashDisk disk(image);
    auto c = fixture::open_disk_v14(disk);
    add_file(*c, "old");
    ASSERT_TRUE(commit_v14_metadata(*c));
    image = disk.current();
  }
  for (auto model : {CrashModel::PowerCut, CrashModel::ProcessCrash}) {
    for (std::uint64_t seed : {11u, 12u, 13u, 14u}) {
      std::size_t saw_new = 0;
      const auto n = vk::test::crash_sweep(
          image, model, seed * 100,
          [&](std::unique_ptr<FileIo> file) {
            auto c = fixture::open_v14(std::move(file));
            ASSERT_TRUE(c && *c);
            add_file(**c, "new");
            (void)commit_v14_metadata(**c);
            (**c).dirty = false;  // a crashed process does not flush again on close
          },
          [&](const Image& recovered, std::size_t k) {
            auto c = fixture::open_image_v14(recovered);
            ASSERT_TRUE(c) << "cut " << k;
            const std::uint64_t g = c->v14->generation;
            ASSERT_TRUE(g == 1 || g == 2) << "cut " << k;
            EXPECT_TRUE(has_file(*c->volume, "old")) << "cut " << k;
            EXPECT_EQ(has_file(*c->volume, "new"), g == 2) << "cut " << k;
            saw_new += g == 2;
            // The next commit from whatever was recovered works and reopens.
            CrashDisk disk(recovered);
            auto again = fixture::open_disk_v14(disk);
            add_file(*again, "later");
            ASSERT_TRUE(commit_v14_metadata(*again)) << "cut " << k;
            EXPECT_EQ(fixture::open_image_v14(disk.current())->v14->generation, g + 1)
                << "cut " << k;
          });
      EXPECT_EQ(n, 7u);
      EXPECT_GE(saw_new, 1u);
    }
  }
}

TEST_F(CrashTest, LegacyFlushSurvivesEveryCutPowerCut) {
  const Image image = fixture::make_image(fixture::legacy_options(path("l"), 3 * kMiB));
  for (auto model : {CrashModel::PowerCut, CrashModel::ProcessCrash}) {
    for (std::uint64_t seed : {21u, 22u, 23u, 24u}) {
      const auto n = vk::test::crash_sweep(
          image, model, seed * 100,
          [&](std::unique_ptr<FileIo> file) {
            auto view = fixture::open_legacy(*file);
            ASSERT_TRUE(view);
            OpenContainer c = fixture::legacy_container(std::move(file), std::move(*view));
            add_file(c, "new");
            (void)flush_container(c);
            c.dirty = false;
          },
          [&](const Image& recovered, std::size_t k) {
            CrashDisk disk(recovered);
            auto view = fixture::open_legacy(*disk.open());
            ASSERT_TRUE(view) << "cut " << k;
            const auto g = view->header.generation;
            ASSERT_TRUE(g == 0 || g == 1) << "cut " << k;
            EXPECT_EQ(has_file(view->volume, "new"), g == 1) << "cut " << k;
          });
      EXPECT_EQ(
          n,
          2u + 1u + 3u * 2u);  // sealed bytes and filler of the half, its sync, three synced copies
    }
  }
}

TEST_F(CrashTest, InjectedWriteErrorsLeaveTheOldGeneration) {
  const Image image = fixture::make_image(fixture::v14_options(path("e"), 3 * kMiB));
  for (auto fault : {vk::test::Fault::Eio, vk::test::Fault::Enospc}) {
    for (std::size_t k = 0; k < 4; ++k) {  // area, its sync, first header, its sync
      CrashDisk disk(image);
      auto c = fixture::open_disk_v14(disk);
      add_file(*c, "new");
      disk.fail_at_op(k, fault);
      auto r = commit_v14_metadata(*c);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().io.code, fault == vk::test::Fault::Eio ? EIO : ENOSPC);
      EXPECT_TRUE(c->dirty);
      // Until the first header is written nothing names the new generation (a failed sync after
      // it leaves the written header readable: either generation is then consistent).
      if (k < 2) {
        EXPECT_EQ(fixture::open_image_v14(disk.current())->v14->generation, 0u);
      }
      ASSERT_TRUE(commit_v14_metadata(*c));  // the same commit succeeds once the fault is gone
      EXPECT_EQ(fixture::open_image_v14(disk.current())->v14->generation, 1u);
    }
  }
}

// A child process commits on the real file and dies at a named step; the parent reopens the file.
TEST_F(CrashTest, RealFileV14CommitSigkill) {
  struct Case {
    const char* point;
    std::uint64_t generation;
  };
  for (const Case c : {Case{"commit:area-synced", 0}, Case{"commit:first-batch-synced", 1}}) {
    const std::string p = path(std::string("real-") + c.point);
    ASSERT_TRUE(create_container_v14(fixture::v14_options(p, 3 * kMiB)));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto file = PosixFileIo::open_read_write(p);
      auto opened = fixture::open_v14(std::move(*file));
      if (!opened || !*opened) ::_exit(3);
      add_file(**opened, "new");
      const std::string point = c.point;
      testing::set_fail_point_handler(
          [point](std::string_view name) -> std::optional<HiddenVaultError> {
            if (name == point) ::raise(SIGKILL);
            return std::nullopt;
          });
      (void)commit_v14_metadata(**opened);
      ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << c.point << " status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    auto file = PosixFileIo::open_read_write(p);
    auto reopened = fixture::open_v14(std::move(*file));
    ASSERT_TRUE(reopened && *reopened) << c.point;
    EXPECT_EQ((*reopened)->v14->generation, c.generation) << c.point;
    EXPECT_EQ(has_file(*(*reopened)->volume, "new"), c.generation == 1) << c.point;
  }
}

// The legacy flush on a real file, the child killed at each of its writes and syncs in turn.
TEST_F(CrashTest, RealFileLegacyFlushSigkillAtEveryStep) {
  const std::string p = path("real-legacy");
  ASSERT_TRUE(create_container_v14(fixture::legacy_options(p, 3 * kMiB)));
  for (std::size_t k = 0; k < 9; ++k) {
    std::uint8_t before = 0;
    {
      auto file = PosixFileIo::open_read_write(p);
      before = fixture::open_legacy(**file)->header.generation;
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto file = PosixFileIo::open_read_write(p);
      auto view = fixture::open_legacy(**file);
      if (!view) ::_exit(3);
      OpenContainer c = fixture::legacy_container(vk::test::exit_at_op(std::move(*file), k, true),
                                                  std::move(*view));
      add_file(c, "new" + std::to_string(k));
      (void)flush_container(c);
      ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << k;
    EXPECT_EQ(WTERMSIG(status), SIGKILL) << k;
    auto file = PosixFileIo::open_read_write(p);
    auto view = fixture::open_legacy(**file);
    ASSERT_TRUE(view) << k;
    // The header counter either stayed (old generation) or moved on by one with the new file.
    const bool moved = view->header.generation != before;
    if (moved) {
      EXPECT_EQ(view->header.generation, static_cast<std::uint8_t>(before + 1)) << k;
    }
    EXPECT_EQ(has_file(view->volume, "new" + std::to_string(k)), moved) << k;
    EXPECT_EQ(moved, k >= 4) << k;  // the first header copy is write 3; the cut at 4 follows it
  }
}

}  // namespace
}  // namespace vk::hidden_vault
