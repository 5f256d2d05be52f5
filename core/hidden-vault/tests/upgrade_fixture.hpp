// Shared set-up of the upgrade tests: a legacy container of mixed files made by the creator, its
// conversion on a crash disk, and the checks that every file still reads back byte for byte.
#pragma once

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include "container_fixture.hpp"
#include "vk/hidden_vault/open.hpp"
#include "vk/hidden_vault/upgrade.hpp"
#include "vk/hidden_vault/volume_fs.hpp"

namespace vk::hidden_vault::upgrade_fixture {

using vk::test::CrashDisk;
using vk::test::Image;

inline constexpr std::uint64_t kSize = 4 * kMiB;

inline Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 9));
  return b;
}

// Files of mixed sizes: empty, small, one chunk and a bit, several chunks, one in a folder.
inline const std::map<std::string, Bytes>& mixed_files() {
  static const std::map<std::string, Bytes> files = {
      {"/empty.txt", {}},
      {"/note.txt", pattern(300, 1)},
      {"/photo.jpg", pattern(262144 + 5000, 2)},
      {"/docs/report.pdf", pattern(3 * 262144 + 17, 3)},
  };
  return files;
}

inline void write_mixed_files(OpenContainer& c) {
  ASSERT_TRUE(create_vault_directory(c, "/docs"));
  for (const auto& [path, content] : mixed_files()) {
    auto r = overwrite_vault_file(c, path, content);
    ASSERT_TRUE(r) << path << ": " << r.error().message();
  }
  ASSERT_TRUE(flush_container(c));
}

inline void expect_files_intact(OpenContainer& c, const std::string& where) {
  for (const auto& [path, content] : mixed_files()) {
    auto got = read_vault_file(c, path, 0, UINT64_MAX);
    ASSERT_TRUE(got) << where << " " << path << ": " << got.error().message();
    EXPECT_TRUE(
        std::equal(got->bytes().begin(), got->bytes().end(), content.begin(), content.end()))
        << where << " " << path;
  }
}

inline FileOpener opener_of(CrashDisk& disk) {
  return [&disk]() -> HvResult<std::unique_ptr<FileIo>> { return disk.open(); };
}

inline HvResult<OpenContainer> open_disk(CrashDisk& disk) {
  return open_container_file("image", opener_of(disk), fixture::bytes_of(fixture::kPassword),
                             fixture::test_ark().bytes());
}

inline SecretBuffer password() {
  return vk::memory::copy_secret_from_slice(fixture::kPassword);
}

// Whether the legacy open path still finds a header copy of the outer volume.
inline bool legacy_headers_present(const Image& image) {
  CrashDisk disk(image);
  auto file = disk.open();
  return fixture::open_legacy(*file).has_value();
}

class UpgradeTest : public fixture::ContainerTest {
 protected:
  // A legacy container holding the mixed files, as bytes.
  Image legacy_image(std::uint8_t camouflage = kNoCamouflage, std::uint64_t size = kSize) {
    auto options = fixture::legacy_options(path("legacy"), size);
    options.camouflage = camouflage;
    {
      auto created = create_container_v14(std::move(options));
      EXPECT_TRUE(created) << (created ? "" : created.error().message());
      if (created) write_mixed_files(*created);
    }
    auto bytes = vk::test::read_file(path("legacy"));
    std::filesystem::remove(path("legacy"));
    return bytes;
  }

  HvResult<ConversionOutcome> convert_disk(CrashDisk& disk) {
    auto c = open_disk(disk);
    if (!c) return std::unexpected(c.error());
    EXPECT_FALSE(c->v14);
    return convert_container_to_v14(std::move(*c), password(), disk.open(), opener_of(disk));
  }
};

}  // namespace vk::hidden_vault::upgrade_fixture
