#include <gtest/gtest.h>

#include <cerrno>

#include "vk/hidden_vault/file_io.hpp"
#include "vk/test/crash_io.hpp"
#include "vk/test/temp_dir.hpp"

namespace vk::hidden_vault {
namespace {

// A FileIo whose transfers are scripted: each call returns the next result.
class ScriptedIo final : public FileIo {
 public:
  std::vector<IoResult<std::size_t>> script;
  std::size_t calls = 0;
  IoResult<std::size_t> next(std::size_t want) {
    if (calls >= script.size()) return want;
    auto r = script[calls++];
    return r;
  }
  IoResult<std::size_t> pread(std::span<std::uint8_t> out, std::uint64_t) override {
    return next(out.size());
  }
  IoResult<std::size_t> pwrite(std::span<const std::uint8_t> d, std::uint64_t) override {
    return next(d.size());
  }
  IoResult<void> fsync() override { return {}; }
  IoResult<std::uint64_t> size() override { return 0; }
  IoResult<void> truncate(std::uint64_t) override { return {}; }
  IoResult<void> lock_exclusive() override { return {}; }
  IoResult<void> unlock() override { return {}; }
  IoResult<std::int64_t> filesystem_type() override { return 0; }
  IoResult<std::uint64_t> available_bytes() override { return 0; }
  void close() override {}
  [[nodiscard]] bool is_open() const override { return true; }
};

TEST(WriteSet, AddingRanges) {
  WriteSet set;
  EXPECT_TRUE(add_write_range(set, 10, 156));
  EXPECT_EQ(add_write_range(set, 10, 0).error().text, "write_set_empty");
  EXPECT_EQ(add_write_range(set, UINT64_MAX - 9, 20).error().text, "write_set_overflow");
  ASSERT_EQ(set.ranges.size(), 1u);
  EXPECT_EQ(set.ranges[0], (ByteRange{10, 166}));
}

TEST(WriteSet, WritesOnlyInsideOneRange) {
  vk::test::CrashDisk disk(vk::test::Image(8192, 0));
  auto file = disk.open();
  WriteSet set;
  ASSERT_TRUE(add_write_range(set, 1000, 156));
  ASSERT_TRUE(add_write_range(set, 1156, 100));  // adjacent: a write across both is still refused
  const std::vector<std::uint8_t> data(156, 0xab);
  EXPECT_TRUE(pwrite_within_ranges(*file, 1000, data, set));
  struct Case {
    std::uint64_t offset;
    std::size_t len;
  };
  for (const Case c : {Case{1001, 156}, Case{999, 10}, Case{1100, 100}, Case{UINT64_MAX - 2, 10}}) {
    const std::vector<std::uint8_t> d(c.len, 0xcd);
    auto r = pwrite_within_ranges(*file, c.offset, d, set);
    ASSERT_FALSE(r) << c.offset;
    EXPECT_EQ(r.error().text, "write outside the allowed ranges");
  }
  EXPECT_EQ(disk.writes(), 1u);  // refused writes never reach the file
  EXPECT_TRUE(pwrite_within_ranges(*file, 1100, {}, set));
  EXPECT_FALSE(pwrite_within_ranges(*file, 5000, {}, set));
  EXPECT_FALSE(pwrite_within_ranges(*file, 1000, data, WriteSet{}));
}

TEST(FileLoops, RetryShortAndInterruptedTransfersAndNameTheShortFailures) {
  WriteSet set;
  ASSERT_TRUE(add_write_range(set, 0, 100));
  const std::vector<std::uint8_t> data(10, 1);
  {
    ScriptedIo io;
    io.script = {std::unexpected(IoError::os(EINTR)), std::size_t{4}, std::size_t{6}};
    EXPECT_TRUE(pwrite_within_ranges(io, 0, data, set));
    EXPECT_EQ(io.calls, 3u);
  }
  {
    ScriptedIo io;
    io.script = {std::size_t{3}, std::size_t{0}};
    auto r = pwrite_within_ranges(io, 0, data, set);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "I/O error: failed to write whole buffer");
  }
  {
    ScriptedIo io;
    io.script = {std::unexpected(IoError::os(ENOSPC))};
    EXPECT_EQ(pwrite_within_ranges(io, 0, data, set).error().io.code, ENOSPC);
  }
  {
    ScriptedIo io;
    io.script = {std::unexpected(IoError::os(EINTR)), std::size_t{5}, std::size_t{0}};
    auto r = pread_exact_vec(io, 0, 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "I/O error: failed to fill whole buffer");
  }
  ScriptedIo untouched;
  EXPECT_TRUE(pread_exact_vec(untouched, 0, 0)->empty());
  EXPECT_EQ(untouched.calls, 0u);
}

TEST(FileLoops, ReadPastTheEndOfARealFile) {
  vk::test::TempDir dir;
  const std::string path = (dir / "c.bin").string();
  auto file = PosixFileIo::create_exclusive(path);
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->truncate(100));
  EXPECT_EQ(pread_exact_vec(**file, 50, 50)->size(), 50u);
  auto r = pread_exact_vec(**file, 60, 50);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io.text, "failed to fill whole buffer");
  EXPECT_EQ(PosixFileIo::create_exclusive(path).error().code, EEXIST);
}

}  // namespace
}  // namespace vk::hidden_vault
