// The update installer run for real against program files whose version records say chosen
// versions, and the version record read back from program files.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "program_version.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/test/temp_dir.hpp"
#include "vk/update/build_config.hpp"
#include "vk/update/installer_input.hpp"
#include "vk/update/release.hpp"
#include "vk/update/release_signer.hpp"
#include "vk/update/versions.hpp"

namespace vk::installer {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

std::optional<std::string> version_of(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto version = read_program_version(fd);
  ::close(fd);
  return version;
}

// Where this test program's own record keeps its version text.
std::size_t record_text_at(const Bytes& program) {
  std::string owner(kVersionNoteOwner);
  owner.append(3, '\0');  // the owner's terminator and padding
  const std::string needle = owner + std::string(update::kAppVersion) + '\0';
  const auto it = std::search(program.begin(), program.end(), needle.begin(), needle.end());
  EXPECT_NE(it, program.end());
  return static_cast<std::size_t>(it - program.begin()) + owner.size();
}

// This test program's bytes with its record saying `version` (of the build version's length).
Bytes program_saying(std::string_view version) {
  Bytes bytes = vk::test::read_file("/proc/self/exe");
  EXPECT_EQ(version.size(), update::kAppVersion.size());
  std::copy(version.begin(), version.end(), bytes.begin() + static_cast<std::ptrdiff_t>(record_text_at(bytes)));
  return bytes;
}

std::string hex(const std::array<std::uint8_t, 32>& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

TEST(ProgramVersionRecord, ReadBackFromProgramFiles) {
  EXPECT_EQ(version_of("/proc/self/exe"), std::string(update::kAppVersion));
  // The shipped program's own file.
  EXPECT_EQ(version_of(VK_APP_PROGRAM), std::string(update::kAppVersion));

  vk::test::TempDir dir;
  const Bytes self = vk::test::read_file("/proc/self/exe");
  Bytes no_record = self;
  no_record[record_text_at(self) - 4] = 'k';  // "VornaKike": another owner's note
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {"another version", program_saying("2.0.1"), "2.0.1"},
      {"no record", no_record, std::nullopt},
      {"no ELF file", Bytes{'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n'}, std::nullopt},
      {"a header cut short", Bytes(self.begin(), self.begin() + 40), std::nullopt},
      {"program headers cut off", Bytes(self.begin(), self.begin() + 64), std::nullopt},
  };
  for (const Case& c : cases) {
    const auto path = dir / "program";
    vk::test::write_file(path, c.bytes);
    EXPECT_EQ(version_of(path), c.version) << c.name;
  }

  // A packaged program is stripped: of everything, and as the Debian tools strip it.
  for (const std::string options :
       {"--strip-all", "--remove-section=.comment --remove-section=.note --strip-unneeded"}) {
    const auto stripped = dir / "stripped";
    const std::string command = std::string(VK_STRIP) + " " + options + " -o '" +
                                stripped.string() + "' '" +
                                fs::read_symlink("/proc/self/exe").string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    EXPECT_EQ(version_of(stripped), std::string(update::kAppVersion)) << options;
  }
}

class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The installer's test build takes its release keys from the test network configuration.
    fs::create_directories(dir_ / "config" / "vornakite-test");
    std::ofstream(dir_ / "config" / "vornakite-test" / "net.json")
        << R"({"release_se_keys":")" << signer_.point_hex() << R"("})";
    program_ = dir_ / "install" / "vornakite-app";
    fs::create_directories(program_.parent_path());
  }

  void install_as(const Bytes& bytes) {
    vk::test::write_file(program_, bytes);
    ::chmod(program_.c_str(), 0755);
  }

  // The installer's exit status for `program` offered as release `version`, correctly signed.
  int offer(const std::string& version, const Bytes& program) {
    const std::string hash = hex(vk::crypto::blake3_hash(program));
    const std::string message =
        update::build_release_message(update::platform_text(), version, hash);
    const std::string manifest = R"({"version":")" + version +
                                 R"(","signatures":[{"format":"se-p256","signature":")" +
                                 signer_.se_p256(message) + R"("}]})";
    Bytes input = update::installer_header(manifest);
    input.insert(input.end(), program.begin(), program.end());
    vk::test::write_file(dir_ / "input", input);
    const std::string command = "VORNAKITE_TEST_INSTALL_PROGRAM='" + program_.string() +
                                "' XDG_CONFIG_HOME='" + (dir_ / "config").string() + "' " +
                                VK_UPDATE_INSTALLER + " < '" + (dir_ / "input").string() +
                                "' 2>/dev/null";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  vk::test::TempDir dir_;
  update::testing::ReleaseSigner signer_;
  fs::path program_;
};

TEST_F(InstallerTest, OnlyAReleaseNewerThanTheInstalledProgramInstalls) {
  const Bytes installed = program_saying("2.0.0");
  struct Case {
    const char* offered;
    bool installs;
  };
  // Older than what is installed although newer than the installer's own build, the same
  // release sent again, and the next release.
  for (const Case c : {Case{"1.9.4", false}, Case{"2.0.0", false}, Case{"2.0.1", true}}) {
    install_as(installed);
    const Bytes offered = program_saying(c.offered);
    const int status = offer(c.offered, offered);
    EXPECT_EQ(status == 0, c.installs) << c.offered << ": status " << status;
    EXPECT_EQ(vk::test::read_file(program_), c.installs ? offered : installed) << c.offered;
  }
  // Once 2.0.1 is in place, the same signed release cannot be installed again over it.
  const Bytes next = program_saying("2.0.1");
  EXPECT_NE(offer("2.0.1", next), 0);
  EXPECT_EQ(version_of(program_), "2.0.1");
}

TEST_F(InstallerTest, AnInstalledProgramWithoutARecordIsNotReplaced) {
  Bytes unrecorded = vk::test::read_file("/proc/self/exe");
  unrecorded[record_text_at(unrecorded) - 4] = 'k';
  install_as(unrecorded);
  EXPECT_EQ(offer("2.0.1", program_saying("2.0.1")), 3);
  EXPECT_EQ(vk::test::read_file(program_), unrecorded);
}

}  // namespace
}  // namespace vk::installer
