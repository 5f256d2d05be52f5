// Root-file-system encryption on fixture trees (mount table, sysfs device-mapper entries and the
// encrypted-volume table below a root folder), the same reads in a confined process, and the
// disk-encryption settings programs taken from the trusted folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/rigs/command_rig.hpp"
#include "tests/rigs/lock_fixture.hpp"
#include "tests/rigs/stub_programs.hpp"
#include "filevault/filevault_commands.hpp"
#include "vk/app/launcher.hpp"
#include "vk/app/sandbox.hpp"

namespace vk::app::test {
namespace {

namespace fs = std::filesystem;
using namespace vk::app::filevault;

const bool g_filevault_launcher = launcher::start();

// A fixture tree: files given by their path below the root, and links.
class Tree {
 public:
  Tree& file(const std::string& path, const std::string& text) {
    const auto p = dir_ / path;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return *this;
  }
  Tree& folder(const std::string& path) {
    fs::create_directories(dir_ / path);
    return *this;
  }
  Tree& link(const std::string& path, const std::string& target) {
    const auto p = dir_ / path;
    fs::create_directories(p.parent_path());
    fs::create_symlink(target, p);
    return *this;
  }
  [[nodiscard]] bool detect() const { return detect_root_encryption(dir_.path()); }

 private:
  vk::test::TempDir dir_;
};

constexpr const char* kMapperRoot = "/dev/mapper/cryptroot / ext4 rw,relatime 0 0\n";
constexpr const char* kDmRoot = "/dev/dm-0 / ext4 rw,relatime 0 0\n";

TEST(RootEncryption, FixtureTrees) {
  struct Case {
    const char* what;
    std::function<void(Tree&)> build;
    bool enabled;
  };
  const Case cases[] = {
      {"crypttab names the mapper name",
       [](Tree& t) {
         t.file("proc/mounts", std::string("proc /proc proc rw 0 0\n") + kMapperRoot)
             .file("etc/crypttab", "cryptroot UUID=0f1e2d3c none luks,discard\n");
       },
       true},
      {"dm-0 uuid with a line feed, no crypttab",
       [](Tree& t) {
         t.file("proc/mounts", kDmRoot).file("sys/block/dm-0/dm/uuid", "CRYPT-LUKS2-abcdef-cryptroot\n");
       },
       true},
      {"uuid under /sys/class/block only",
       [](Tree& t) {
         t.file("proc/mounts", kDmRoot)
             .file("sys/class/block/dm-0/dm/uuid", "CRYPT-PLAIN-abc\n");
       },
       true},
      {"lower case uuid with spaces",
       [](Tree& t) {
         t.file("proc/mounts", kDmRoot).file("sys/block/dm-0/dm/uuid", "  crypt-luks2-abc  \n");
       },
       true},
      {"LVM uuid alone",
       [](Tree& t) { t.file("proc/mounts", kDmRoot).file("sys/block/dm-0/dm/uuid", "LVM-abcdef\n"); },
       false},
      {"LVM uuid, crypttab names the device path in a later column",
       [](Tree& t) {
         t.file("proc/mounts", kDmRoot)
             .file("sys/block/dm-0/dm/uuid", "LVM-abcdef\n")
             .file("etc/crypttab", "other UUID=1 /dev/dm-0 luks\n");
       },
       true},
      {"mapper name resolved through dm/name",
       [](Tree& t) {
         t.file("proc/mounts", kMapperRoot)
             .file("sys/block/dm-3/dm/name", "cryptroot\n")
             .file("sys/block/dm-3/dm/uuid", "CRYPT-LUKS2-1234-cryptroot\n");
       },
       true},
      {"mapper name resolved through its /dev link",
       [](Tree& t) {
         t.file("proc/mounts", kMapperRoot)
             .link("dev/mapper/cryptroot", "../dm-2")
             .file("sys/block/dm-2/dm/uuid", "CRYPT-LUKS1-1234-cryptroot\n");
       },
       true},
      {"LVM inside LUKS",
       [](Tree& t) {
         t.file("proc/mounts", "/dev/mapper/vg-root / ext4 rw 0 0\n")
             .file("sys/block/dm-1/dm/name", "vg-root\n")
             .file("sys/block/dm-1/dm/uuid", "LVM-Xyz\n")
             .folder("sys/block/dm-1/slaves/dm-0")
             .file("sys/block/dm-0/dm/name", "sda3_crypt\n")
             .file("sys/block/dm-0/dm/uuid", "CRYPT-LUKS2-9876-sda3_crypt\n");
       },
       true},
      {"LVM inside LUKS, sysfs uuid missing: crypttab names the lower volume",
       [](Tree& t) {
         t.file("proc/mounts", "/dev/mapper/vg-root / ext4 rw 0 0\n")
             .file("sys/block/dm-1/dm/name", "vg-root\n")
             .file("sys/block/dm-1/dm/uuid", "LVM-Xyz\n")
             .folder("sys/block/dm-1/slaves/dm-0")
             .file("sys/block/dm-0/dm/name", "sda3_crypt\n")
             .file("etc/crypttab", "sda3_crypt UUID=4 none luks\n");
       },
       true},
      {"plain LVM on a partition",
       [](Tree& t) {
         t.file("proc/mounts", "/dev/mapper/vg-root / ext4 rw 0 0\n")
             .file("sys/block/dm-1/dm/name", "vg-root\n")
             .file("sys/block/dm-1/dm/uuid", "LVM-Xyz\n")
             .folder("sys/block/dm-1/slaves/sda2");
       },
       false},
      {"slaves that loop back end the walk",
       [](Tree& t) {
         t.file("proc/mounts", kDmRoot)
             .file("sys/block/dm-0/dm/uuid", "LVM-a\n")
             .folder("sys/block/dm-0/slaves/dm-1")
             .file("sys/block/dm-1/dm/uuid", "LVM-b\n")
             .folder("sys/block/dm-1/slaves/dm-0");
       },
       false},
      {"comment naming the device",
       [](Tree& t) {
         t.file("proc/mounts", kMapperRoot)
             .file("etc/crypttab", "# cryptroot UUID=1 none luks\n  \t#cryptroot\n");
       },
       false},
      {"crypttab line naming the full device path",
       [](Tree& t) {
         t.file("proc/mounts", kMapperRoot)
             .file("etc/crypttab", "# list\nhome UUID=2 none\r\nx /dev/mapper/cryptroot none\n");
       },
       true},
      {"escaped device path in the mount table",
       [](Tree& t) {
         t.file("proc/mounts", "/dev/mapper/luks\\134root / ext4 rw 0 0\n")
             .file("etc/crypttab", "luks\\root UUID=3 none luks\n");
       },
       true},
      {"escaped mount point that is not the root",
       [](Tree& t) {
         t.file("proc/mounts", "/dev/mapper/cryptroot /\\040 ext4 rw 0 0\n")
             .file("etc/crypttab", "cryptroot UUID=3 none luks\n");
       },
       false},
      {"unreadable mount table", [](Tree& t) { t.file("etc/crypttab", "cryptroot\n"); }, false},
      {"mount table is a folder", [](Tree& t) { t.folder("proc/mounts"); }, false},
      {"mount table not UTF-8",
       [](Tree& t) {
         t.file("proc/mounts", "/dev/mapper/cryptroot / ext4 rw\xff 0 0\n")
             .file("etc/crypttab", "cryptroot\n");
       },
       false},
      {"two root lines, the second proves it",
       [](Tree& t) {
         t.file("proc/mounts", std::string("rootfs / rootfs rw 0 0\n") + kDmRoot)
             .file("sys/block/dm-0/dm/uuid", "CRYPT-LUKS2-1\n");
       },
       true},
      {"two root lines, the first proves it",
       [](Tree& t) {
         t.file("proc/mounts", std::string(kMapperRoot) + "/dev/sda1 / ext4 rw 0 0\n")
             .file("etc/crypttab", "cryptroot none\n");
       },
       true},
      {"unencrypted root",
       [](Tree& t) {
         t.file("proc/mounts", "/dev/sda1 / ext4 rw 0 0\n").file("etc/crypttab", "swap /dev/sda2\n");
       },
       false},
  };
  for (const auto& c : cases) {
    Tree tree;
    c.build(tree);
    EXPECT_EQ(tree.detect(), c.enabled) << c.what;
  }
}

TEST(RootEncryption, TextReaders) {
  const std::pair<std::string, std::string> escapes[] = {
      {"a\\040b", "a b"}, {"\\011\\012\\134", "\t\n\\"}, {"\\04", "\\04"}, {"\\400", "\\400"},
      {"\\08a", "\\08a"}, {"plain", "plain"},            {"\\", "\\"},
  };
  for (const auto& [field, decoded] : escapes) EXPECT_EQ(decode_mount_escapes(field), decoded);

  EXPECT_EQ(root_devices_from_mounts("a /x t\nb / t\r\nc\n\n d\t/\n/dev/x\\040y / t"),
            (std::vector<std::string>{"b", "d", "/dev/x y"}));

  const std::pair<std::string, std::string> names[] = {
      {"/dev/mapper/cryptroot", "cryptroot"}, {"/dev/dm-0", "dm-0"}, {"rootfs", "rootfs"},
      {"/dev/", "/dev/"},                     {"/dev/..", "/dev/.."},
      {"/dev/\xff", "/dev/\xff"},
  };
  for (const auto& [device, name] : names) EXPECT_EQ(device_name_of(device), name) << device;

  const std::pair<std::string, bool> uuids[] = {
      {"CRYPT-LUKS2-x", true}, {" crypt-luks2-x\n", true}, {"CRYPT-", true}, {"CRYPT", false},
      {"LVM-x", false},        {"xCRYPT-", false},         {"", false},
      {"\xc2\xa0" "Crypt-plain", true},
  };
  for (const auto& [uuid, crypt] : uuids) EXPECT_EQ(is_crypt_dm_uuid(uuid), crypt) << uuid;
}

TEST(RootEncryption, CommandAnswersInKeyOrderOnThisMachine) {
  Program p;  // locked: no vault needed
  const std::string expected = std::string(R"({"supported":true,"enabled":)") +
                               (detect_root_encryption("/") ? "true" : "false") + "}";
  EXPECT_EQ(run_command(p.state, "get_filevault_status", json::object()).wire, expected);
  EXPECT_TRUE(p.call("get_filevault_status").first);
}

TEST(RootEncryption, ConfinedProcessReadsTheDeviceMapperEntries) {
  // The first block device's own entries and its link into /sys/devices.
  std::string node;
  for (const auto& entry : fs::directory_iterator("/sys/block")) {
    node = entry.path().filename().string();
    break;
  }
  if (node.empty()) GTEST_SKIP() << "no block devices";
  const bool unconfined = detect_root_encryption("/");
  const pid_t pid = fork();
  if (pid == 0) {
    apply_landlock_sandbox();
    if (sandbox_isolation_level() == IsolationLevel::None) _exit(20);
    if (::open("/etc/hostname", O_RDONLY | O_CLOEXEC) >= 0) _exit(10);
    for (const std::string& path : {"/sys/block/" + node + "/dev", "/sys/class/block/" + node + "/dev",
                                   std::string("/proc/mounts")}) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) _exit(11);
      char c;
      if (::read(fd, &c, 1) != 1) _exit(12);
      ::close(fd);
    }
    if (::open("/sys/block", O_RDONLY | O_DIRECTORY | O_CLOEXEC) < 0) _exit(13);
    if (fs::exists("/etc/crypttab") && ::open("/etc/crypttab", O_RDONLY | O_CLOEXEC) < 0) _exit(14);
    _exit(detect_root_encryption("/") == unconfined ? 0 : 15);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 20) GTEST_SKIP() << "Landlock unavailable";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Waits until the stubs (not waited for by the program) have written `count` lines.
std::vector<std::string> wait_lines(const StubPrograms& stubs, std::size_t count) {
  for (int i = 0; i < 500 && stubs.lines().size() < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return stubs.lines();
}

TEST(FilevaultSettings, ProgramsOnlyFromTheTrustedFolder) {
  ASSERT_TRUE(g_filevault_launcher);
  Program p;  // locked: no vault needed
  {
    StubPrograms stubs;
    if (!stubs.usable()) GTEST_SKIP() << "stub programs need a root-owned private folder";
    stubs.add("gnome-control-center");
    auto a = p.call("open_filevault_settings");
    EXPECT_TRUE(a.first) << a.second;
    EXPECT_TRUE(a.second.is_null());
    EXPECT_EQ(wait_lines(stubs, 1),
              std::vector<std::string>{"gnome-control-center 1|privacy readable"});
  }
  {
    // The first that starts ends the search.
    StubPrograms stubs;
    stubs.add("plasma-disks");
    stubs.add("partitionmanager");
    stubs.add("gnome-control-center");
    EXPECT_TRUE(p.call("open_filevault_settings").first);
    EXPECT_EQ(wait_lines(stubs, 1), std::vector<std::string>{"plasma-disks 0 readable"});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(stubs.lines().size(), 1u);
  }
  {
    // None in the trusted folder, whatever PATH holds.
    StubPrograms elsewhere;
    elsewhere.add("gnome-disks");
    StubPrograms stubs;  // the trusted folder now: empty
    const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (elsewhere.folder().string() + ":" + saved).c_str(), 1);
    auto a = p.call("open_filevault_settings");
    EXPECT_FALSE(a.first);
    EXPECT_EQ(a.second.value("code", ""), "FDE_SETTINGS_UNAVAILABLE");
    EXPECT_EQ(a.second.value("message", ""),
              "No disk-encryption settings pane is installed. Enable LUKS with your "
              "distribution's disks utility.");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(elsewhere.lines().empty());
    setenv("PATH", saved.c_str(), 1);
  }
}

}  // namespace
}  // namespace vk::app::test
