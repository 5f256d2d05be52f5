// Backup files: path checks, the atomic write and its bookkeeping, the bounded read.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <optional>

#include "backup_fixture.hpp"
#include "services/backup_writing/backup_targets.hpp"
#include "services/backup_writing/login_backup.hpp"
#include "vk/app/sandbox.hpp"
#include "vk/crypto/crypto.hpp"

namespace vk::app::test {
namespace {

Bytes bundle_like(std::size_t size, std::uint8_t first = 1) {
  Bytes b(size, 0xab);
  if (!b.empty()) b[0] = first;
  return b;
}

std::string b64(const Bytes& b) { return vk::codec::base64_encode(b); }

TEST(BackupPaths, OutputPathChecks) {
  vk::test::TempDir dir;
  const std::string d = dir.path().string();
  struct Case {
    std::string path;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {d + "/a.vornakite-backup", ""},
      {d + "/A.VORNAKITE-BACKUP", ""},
      {d + "/x/../a.vornakite-backup", "BACKUP_PATH_INVALID"},  // no folder x
      {d + "/noext", "BACKUP_EXTENSION_INVALID"},
      {d + "/.vornakite-backup", "BACKUP_EXTENSION_INVALID"},
      {d + "/a.png", "BACKUP_EXTENSION_INVALID"},
      {d + "/a.vornakite-recovery", "BACKUP_EXTENSION_INVALID"},
      {"a.vornakite-backup", "BACKUP_PATH_INVALID"},
      {d + "/missing/a.vornakite-backup", "BACKUP_PATH_INVALID"},
      {d + "/..", "BACKUP_PATH_INVALID"},
      {"", "Backup path must not be empty"},
      {std::string("/tmp/a\0b.vornakite-backup", 25), "Backup path contains invalid characters (null byte)"},
  };
  for (const auto& c : cases) {
    auto r = check_backup_output_path(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().text();
      EXPECT_EQ(fs::path(*r).parent_path(), fs::canonical(dir.path())) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().text(), c.error) << c.path;
    }
  }
  EXPECT_TRUE(is_backup_file_path("/x/a.Vornakite-Recovery"));
  EXPECT_FALSE(is_backup_file_path("x/a.vornakite-backup"));
  EXPECT_FALSE(is_backup_file_path("/x/a.vornakite-backup.png"));
}

// A user's file-size limit below the backup's size: with the program's start-up signal set-up the
// write fails like any other (old file kept, staging file gone); without it the process would end.
TEST(BackupWriteLimits, FileSizeLimitFailsTheWriteInsteadOfEndingTheProcess) {
  vk::test::TempDir dir;
  const fs::path target = dir.path() / "limit.vornakite-backup";
  const Bytes old_backup = bundle_like(200);
  struct Case {
    const char* what;
    bool program_signals;
    int expected_signal;  // 0: the child reports and exits
  };
  const Case cases[] = {{"program start-up", true, 0}, {"default dispositions", false, SIGXFSZ}};
  for (const auto& c : cases) {
    write_bytes(target, old_backup);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (c.program_signals) {
        vk::app::ignore_write_signals();
      } else {
        ::signal(SIGXFSZ, SIG_DFL);
      }
      rlimit limit{};
      ::getrlimit(RLIMIT_FSIZE, &limit);
      limit.rlim_cur = 64 * 1024;
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
      const auto written = write_backup_file_atomically(target.string(), bundle_like(1024 * 1024));
      if (written) ::_exit(11);
      if (written.error() != "unreachable") ::_exit(12);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (c.expected_signal == 0) {
      ASSERT_TRUE(WIFEXITED(status)) << c.what << ": ended by signal " << WTERMSIG(status);
      EXPECT_EQ(WEXITSTATUS(status), 0) << c.what;
    } else {
      ASSERT_TRUE(WIFSIGNALED(status)) << c.what;
      EXPECT_EQ(WTERMSIG(status), c.expected_signal) << c.what;
    }
    EXPECT_EQ(read_bytes(target), old_backup) << c.what;
    if (c.expected_signal == 0) {
      EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{"limit.vornakite-backup"}))
          << c.what;  // the staging file was removed
    }
  }
}

using Writer = bool (*)(const fs::path&, const Bytes&);

bool write_plain(const fs::path& path, const Bytes& bytes) {
  return write_backup_file_atomically(path.string(), bytes).has_value();
}

bool write_picture(const fs::path& path, const Bytes& bytes) {
  return write_png_file_atomically(path, bytes).has_value();
}

// Hidden temporaries: a dot and 24 hexadecimal digits, or "." + name + ".tmp-" + process id.
bool is_temporary(const std::string& name, const std::string& target) {
  if (name.size() == 25 && name[0] == '.' &&
      name.find_first_not_of("0123456789abcdef", 1) == std::string::npos)
    return true;
  const std::string prefix = "." + target + ".tmp-";
  return name.starts_with(prefix) && name.size() > prefix.size() &&
         name.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

int open_unnamed_default(int folder) {
  return ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
}

// The folder an open descriptor holds, as its path now.
fs::path folder_of(int fd) {
  return fs::canonical("/proc/self/fd/" + std::to_string(fd));
}

// A process killed while it replaces a backup: the backup holds the old bytes or the complete new
// ones. A kill while the bytes are written leaves nothing beside it (they go into a file without a
// name); only a kill between naming the complete file and the rename leaves a hidden temporary,
// and the next write steps around it.
TEST(BackupWriteCrash, KilledWriterLeavesOldOrNewFileAndNoPartialTemporary) {
  enum class Kill {
    before_rename,  // the staging file is named, complete and flushed
    inside_write,   // half the bytes are in the unnamed file
    after_delay,    // wherever the writer is 150 ms into a stream of large writes
  };
  struct Case {
    const char* what;
    Writer write;
    const char* name;
    Kill kill;
  };
  const Case cases[] = {
      {"plain, before the rename", write_plain, "crash.vornakite-backup", Kill::before_rename},
      {"plain, inside the write", write_plain, "crash.vornakite-backup", Kill::inside_write},
      {"plain, while writing", write_plain, "crash.vornakite-backup", Kill::after_delay},
      {"picture, before the rename", write_picture, "crash.png", Kill::before_rename},
      {"picture, inside the write", write_picture, "crash.png", Kill::inside_write},
      {"picture, while writing", write_picture, "crash.png", Kill::after_delay},
  };
  constexpr std::size_t kSize = 8 * 1024 * 1024;
  const auto original = carrier_services();
  for (const auto& c : cases) {
    vk::test::TempDir dir;
    const fs::path target = dir.path() / c.name;
    const Bytes old_backup(kSize / 2, 0x01);
    write_bytes(target, old_backup);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      auto services = original;
      if (c.kill == Kill::before_rename) {
        services.before_rename = [&](const fs::path&) {
          (void)!::write(ready[1], "r", 1);
          ::pause();  // killed here
        };
      }
      if (c.kill == Kill::inside_write) {
        services.open_unnamed_file = [&](int folder) {
          const int fd = open_unnamed_default(folder);
          if (fd < 0) ::_exit(21);  // the folder must take unnamed files
          const Bytes half(kSize / 2, 0x55);
          if (::write(fd, half.data(), half.size()) != static_cast<ssize_t>(half.size())) {
            ::_exit(22);
          }
          (void)!::write(ready[1], "u", 1);
          ::pause();  // killed here
          return fd;
        };
      }
      install_carrier_services(services);
      if (c.kill == Kill::after_delay) (void)!::write(ready[1], "w", 1);
      // Generation after generation of large backups until the kill comes.
      for (std::uint8_t generation = 2;; generation = generation == 255 ? 2 : generation + 1) {
        if (!c.write(target, Bytes(kSize, generation))) ::_exit(20);
        if (c.kill == Kill::inside_write) ::_exit(23);  // written without an unnamed file
      }
    }
    ::close(ready[1]);
    char signal_byte = 0;
    ASSERT_EQ(::read(ready[0], &signal_byte, 1), 1) << c.what;
    ::close(ready[0]);
    if (c.kill == Kill::after_delay) ::usleep(150 * 1000);
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << c.what << ": the writer stopped on its own, status "
                                     << WEXITSTATUS(status);

    const auto whole_generation = [](const Bytes& bytes) {
      return !bytes.empty() &&
             std::count(bytes.begin(), bytes.end(), bytes.front()) ==
                 static_cast<std::ptrdiff_t>(bytes.size());
    };
    const Bytes left = read_bytes(target);
    if (c.kill == Kill::after_delay) {
      // One whole generation: the old file or a complete new one, never a mix or a cut.
      ASSERT_TRUE(left.size() == old_backup.size() || left.size() == kSize) << c.what;
      EXPECT_TRUE(whole_generation(left)) << c.what;
    } else {
      EXPECT_EQ(left, old_backup) << c.what;
    }
    std::vector<std::string> others;
    for (const auto& name : folder_names(dir.path())) {
      if (name != c.name) others.push_back(name);
    }
    switch (c.kill) {
      case Kill::before_rename:
        ASSERT_EQ(others.size(), 1u) << c.what;
        EXPECT_TRUE(is_temporary(others[0], c.name)) << c.what << ": " << others[0];
        EXPECT_EQ(read_bytes(dir.path() / others[0]).size(), kSize) << c.what;
        break;
      case Kill::inside_write:
        EXPECT_TRUE(others.empty()) << c.what << ": " << others.front();
        break;
      case Kill::after_delay:
        // Almost always nothing; a kill in the instant between naming the flushed file and the
        // rename leaves that complete file, never a part of one.
        for (const auto& name : others) {
          EXPECT_TRUE(is_temporary(name, c.name)) << c.what << ": " << name;
          const Bytes leftover = read_bytes(dir.path() / name);
          EXPECT_EQ(leftover.size(), kSize) << c.what << ": " << name;
          EXPECT_TRUE(whole_generation(leftover)) << c.what << ": " << name;
        }
        break;
    }
    // The next write (this process) is not stopped by the dead one's temporary.
    const Bytes next(1000, 0x7e);
    EXPECT_TRUE(c.write(target, next)) << c.what;
    EXPECT_EQ(read_bytes(target), next) << c.what;
  }
}

// The bytes reach the target through a file without a name where the folder takes one, and
// through a named staging file where it does not or the unnamed file cannot be named: the same
// private file either way, with nothing left beside it.
TEST(BackupWriteUnnamedFile, FallsBackToANamedStagingFile) {
  struct Case {
    const char* what;
    int (*open)(int folder);
    bool through_unnamed;
  };
  const Case cases[] = {
      {"unnamed file", open_unnamed_default, true},
      {"no unnamed files here",
       [](int) {
         errno = EOPNOTSUPP;
         return -1;
       },
       false},
      // An unnamed file opened O_EXCL can never be linked: as when /proc is out of reach.
      {"unnamed file cannot be named",
       [](int folder) {
         return ::openat(folder, ".", O_TMPFILE | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
       },
       false},
  };
  struct Target {
    Writer write;
    const char* name;
  };
  const Target targets[] = {{write_plain, "fallback.vornakite-backup"}, {write_picture, "fallback.png"}};
  const auto original = carrier_services();
  for (const auto& c : cases) {
    for (const auto& t : targets) {
      vk::test::TempDir dir;
      const fs::path target = dir.path() / t.name;
      write_bytes(target, Bytes(300, 0x01));
      ino_t opened = 0;
      int held = -1;  // keeps the unnamed file's inode number from being reused
      int calls = 0;
      auto services = original;
      services.open_unnamed_file = [&](int folder) {
        ++calls;
        EXPECT_EQ(folder_of(folder), fs::canonical(dir.path())) << c.what;
        const int fd = c.open(folder);
        struct stat st {};
        if (fd >= 0 && ::fstat(fd, &st) == 0) {
          opened = st.st_ino;
          held = ::dup(fd);
        }
        return fd;
      };
      install_carrier_services(services);
      const Bytes bytes = bundle_like(70000, 3);
      const bool written = t.write(target, bytes);
      install_carrier_services(original);
      ASSERT_TRUE(written) << c.what << ", " << t.name;
      EXPECT_EQ(calls, 1) << c.what << ", " << t.name;
      EXPECT_EQ(read_bytes(target), bytes) << c.what << ", " << t.name;
      struct stat st {};
      ASSERT_EQ(::stat(target.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << c.what << ", " << t.name;
      EXPECT_EQ(st.st_nlink, 1u) << c.what << ", " << t.name;
      EXPECT_EQ(st.st_ino == opened, c.through_unnamed) << c.what << ", " << t.name;
      if (held >= 0) ::close(held);
      EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{t.name})) << c.what;
    }
  }
}

// The chosen folder moved away between the staging copy's flush and its rename, and another put
// in its place (a folder of someone's, or a link to one) with a file of the staging copy's name:
// the copy still lands in the folder that was opened and checked, or the write fails with that
// folder as it was; the folder now at the path never receives it nor a file at the target's name.
// In a cloud-synced folder the staging copy is made in the data folder and moved across. When a
// folder now sits at the target's name in the opened folder the rename fails: the staging copy (a
// complete backup) is removed from the folder it was made in, and the file of the staging copy's
// name in the folder now at the path stays.
TEST(BackupWriteSwap, AFolderSwappedBeforeTheRenameNeverTakesTheCopy) {
  struct Target {
    Writer write;
    const char* name;
  };
  const Target targets[] = {{write_plain, "swap.vornakite-backup"}, {write_picture, "swap.png"}};
  const char* const bases[] = {"", "Dropbox"};
  const bool as_link[] = {false, true};
  const bool swapped[] = {false, true};
  const bool blocked[] = {false, true};
  const auto original = carrier_services();
  for (const auto& t : targets) {
    for (const char* base : bases) {
      for (const bool link : as_link) {
        for (const bool swap : swapped) {
          for (const bool block : blocked) {
            if (!swap && link) continue;
            const char* what = !swap ? ", kept" : (link ? ", a link" : ", a folder");
            SCOPED_TRACE(std::string(t.name) + " in '" + base + "'" + what +
                         (block ? ", a folder at the target's name" : ""));
            vk::test::TempDir dir;
            const fs::path root = dir.path() / base;
            const fs::path chosen = root / "chosen";
            const fs::path moved = root / (swap ? "moved" : "chosen");
            const fs::path theirs = root / "theirs";
            fs::create_directories(chosen);
            fs::create_directory(theirs);
            const Bytes old_backup(40, 0x01);
            write_bytes(chosen / t.name, old_backup);
            const Bytes planted(30, 0x66);
            std::string staging_name;
            fs::path staging_path;
            auto services = vk::test::test_carrier_services();
            services.before_rename = [&](const fs::path& staging) {
              staging_name = staging.filename().string();
              staging_path = staging;
              if (block) {
                fs::remove(chosen / t.name);
                fs::create_directory(chosen / t.name);
              }
              if (!swap) return;
              fs::rename(chosen, moved);
              if (link) {
                fs::create_directory_symlink(theirs, chosen);
              } else {
                fs::rename(theirs, chosen);
              }
              write_bytes(chosen / staging_name, planted);
            };
            install_carrier_services(services);
            const Bytes bytes = bundle_like(5000, 4);
            const bool written = t.write(chosen / t.name, bytes);
            install_carrier_services(original);
            ASSERT_FALSE(staging_name.empty());
            EXPECT_TRUE(written || swap || block);
            EXPECT_FALSE(written && block);
            if (swap) {
              const fs::path swapped_in = link ? theirs : chosen;
              EXPECT_EQ(folder_names(swapped_in), (std::vector<std::string>{staging_name}));
              EXPECT_EQ(read_bytes(swapped_in / staging_name), planted);
            }
            if (block) {
              EXPECT_TRUE(fs::is_directory(moved / t.name));
            } else {
              EXPECT_EQ(read_bytes(moved / t.name), written ? bytes : old_backup);
            }
            EXPECT_EQ(folder_names(moved), (std::vector<std::string>{t.name}));
            // A staging copy made in the data folder is gone from there too.
            if (staging_path.parent_path() != chosen) {
              EXPECT_FALSE(fs::exists(staging_path));
            }
          }
        }
      }
    }
  }
}

// Points XDG_DATA_HOME at a folder of the test's own while it lives, so that the data folder's
// staging folder starts empty and can be swapped.
class DataHomeOverride {
 public:
  explicit DataHomeOverride(const fs::path& folder) {
    if (const char* old = std::getenv("XDG_DATA_HOME")) old_ = old;
    ::setenv("XDG_DATA_HOME", folder.c_str(), 1);
  }
  DataHomeOverride(const DataHomeOverride&) = delete;
  DataHomeOverride& operator=(const DataHomeOverride&) = delete;
  ~DataHomeOverride() {
    if (old_) {
      ::setenv("XDG_DATA_HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
  }

 private:
  std::optional<std::string> old_;
};

// A folder swapped at each step of a write: the chosen folder moved away and another put at its
// path (someone's folder, or a link to one), as whoever may change the folder above it could; for
// a cloud-synced folder, the data folder's staging folder swapped the same way. The owner of the
// folder swapped in can change every file that appears in it, so right before the rename they
// put their own bytes into whatever of ours is there. The write puts the user's bytes into the
// folders it opened, or (when a link already stands where it opens one) fails with the old file
// kept; it never answers success with their bytes, and no copy is left in any folder. Through a
// file without a name and through a named staging file alike.
TEST(BackupWriteSwap, AFolderSwappedAtAnyStepNeitherTakesNorGivesTheCopy) {
  struct Target {
    const char* what;
    Writer write;
    const char* name;
    const char* base;
    bool staged_in_data_folder;
    bool takes_a_staging_folder;
  };
  const Target targets[] = {
      {"plain", write_plain, "swap.vornakite-backup", "", false, true},
      {"plain, cloud-synced", write_plain, "swap.vornakite-backup", "Dropbox", true, true},
      {"picture", write_picture, "swap.png", "", false, false},
  };
  struct Step {
    const char* what;
    std::optional<FileWriteStep> step;  // none: right before the rename
  };
  const Step steps[] = {
      {"opening the folder", FileWriteStep::OpenFolder},
      {"taking the staging folder", FileWriteStep::OpenStagingFolder},
      {"creating the copy", FileWriteStep::CreateCopy},
      {"naming the copy", FileWriteStep::NameCopy},
      {"renaming the copy", std::nullopt},
  };
  enum class Swapped { chosen_folder, staging_folder };
  const auto original = carrier_services();
  for (const auto& t : targets) {
    for (const Swapped which : {Swapped::chosen_folder, Swapped::staging_folder}) {
      if (which == Swapped::staging_folder && !t.staged_in_data_folder) continue;
      for (std::size_t s = 0; s < std::size(steps); ++s) {
        const Step& step = steps[s];
        if (step.step == FileWriteStep::OpenStagingFolder && !t.takes_a_staging_folder) continue;
        // Not yet opened when the swap comes: the write goes into the folder then at the path.
        const bool before_open =
            which == Swapped::chosen_folder ? step.step == FileWriteStep::OpenFolder : s <= 1;
        for (const bool link : {false, true}) {
          // Another folder moved in before the write opens the path is simply the folder the path
          // names, as if it had been chosen: nothing the writer could tell apart.
          if (before_open && !link) continue;
          for (const bool unnamed : {true, false}) {
            SCOPED_TRACE(std::string(t.what) + ", the " +
                         (which == Swapped::chosen_folder ? "chosen" : "staging") +
                         " folder swapped for " + (link ? "a link" : "another folder") +
                         " before " + step.what + (unnamed ? "" : ", through a named file"));
            vk::test::TempDir dir;
            const DataHomeOverride data_home(dir.path() / "data");
            const fs::path staging = dir.path() / "data" / "vornakite" / "staging";
            const fs::path root = dir.path() / t.base;
            const fs::path chosen = root / "chosen";
            const fs::path theirs = dir.path() / "theirs";
            fs::create_directories(chosen);
            fs::create_directory(theirs);
            const fs::path at_path = which == Swapped::chosen_folder ? chosen : staging;
            const fs::path moved = at_path.parent_path() / "moved";
            const fs::path users_folder = which == Swapped::chosen_folder ? moved : chosen;
            const fs::path theirs_now = link ? theirs : at_path;
            const Bytes old_backup(40, 0x01);
            write_bytes(chosen / t.name, old_backup);
            const Bytes planted(30, 0x66);
            bool swapped = false;
            const auto swap = [&] {
              fs::rename(at_path, moved);
              if (link) {
                fs::create_directory_symlink(theirs, at_path);
              } else {
                fs::rename(theirs, at_path);
              }
              swapped = true;
            };
            auto services = vk::test::test_carrier_services();
            services.at_file_write_step = [&](FileWriteStep reached) {
              if (!swapped && step.step == reached) swap();
            };
            services.before_rename = [&](const fs::path&) {
              if (!swapped && !step.step) swap();
              if (!swapped) return;
              for (const auto& name : folder_names(theirs_now))
                write_bytes(theirs_now / name, planted);
            };
            if (!unnamed) {
              services.open_unnamed_file = [](int) {
                errno = EOPNOTSUPP;
                return -1;
              };
            }
            install_carrier_services(services);
            const Bytes bytes = bundle_like(5000, 4);
            const bool written = t.write(chosen / t.name, bytes);
            install_carrier_services(original);
            ASSERT_TRUE(swapped);
            const bool must_fail = link && before_open;
            EXPECT_EQ(written, !must_fail);
            EXPECT_EQ(read_bytes(users_folder / t.name), must_fail ? old_backup : bytes);
            EXPECT_EQ(folder_names(users_folder), (std::vector<std::string>{t.name}));
            EXPECT_EQ(folder_names(theirs_now), (std::vector<std::string>{}));
            if (t.staged_in_data_folder) {
              const fs::path own_staging = which == Swapped::staging_folder ? moved : staging;
              EXPECT_EQ(folder_names(own_staging), (std::vector<std::string>{}));
            }
          }
        }
      }
    }
  }
}

// A login save sweeps the staging copies a crashed write left in its folders, but only when no
// write holds the folder: a backup's copy, plain or staged in the data folder for a cloud-synced
// one, outlives a sweep that comes while it waits for its rename.
TEST(BackupWriteSwap, StagingCopyOutlivesAnotherSavesSweep) {
  const char* const bases[] = {"", "Dropbox"};
  const auto original = carrier_services();
  for (const char* base : bases) {
    SCOPED_TRACE(std::string("in '") + base + "'");
    vk::test::TempDir dir;
    const DataHomeOverride data_home(dir.path() / "data");
    const fs::path chosen = dir.path() / base / "chosen";
    fs::create_directories(chosen);
    const fs::path target = chosen / "held.vornakite-backup";
    fs::path staging;
    bool swept = false;
    auto services = vk::test::test_carrier_services();
    services.before_rename = [&](const fs::path& copy) {
      staging = copy;
      auto sweep = StagingFolderHold::acquire(copy.parent_path(), /*sweep=*/true);
      swept = sweep.has_value();
    };
    install_carrier_services(services);
    const Bytes bytes = bundle_like(3000, 5);
    const bool written = write_plain(target, bytes);
    install_carrier_services(original);
    ASSERT_TRUE(swept);
    EXPECT_EQ(staging.parent_path() == chosen, std::string_view(base).empty());
    EXPECT_TRUE(written);
    EXPECT_EQ(read_bytes(target), bytes);
    EXPECT_EQ(folder_names(chosen), (std::vector<std::string>{"held.vornakite-backup"}));
  }
}

// Under the program's own confinement (its rules and its hardening, as root and as a plain user)
// a folder the user may choose still takes unnamed files and names them through /proc: a plain
// backup, one in a cloud-synced folder (made in the data folder's staging folder and moved
// across), and a recovery picture. Nothing is left beside the file or in the staging folder.
TEST(BackupWriteUnnamedFile, WorksInsideTheSandbox) {
  struct Case {
    const char* what;
    Writer write;
    const char* base;
    const char* name;
    bool plain_user;
  };
  const Case cases[] = {
      {"plain", write_plain, "", "confined.vornakite-backup", false},
      {"plain, as a plain user", write_plain, "", "confined.vornakite-backup", true},
      {"plain, cloud-synced", write_plain, "Dropbox", "confined.vornakite-backup", false},
      {"plain, cloud-synced, as a plain user", write_plain, "Dropbox", "confined.vornakite-backup",
       true},
      {"picture", write_picture, "", "confined.png", false},
      {"picture, as a plain user", write_picture, "", "confined.png", true},
  };
  const auto original = carrier_services();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.plain_user && ::geteuid() != 0) continue;  // already a plain user: the other rows
    vk::test::TempDir dir;
    const fs::path root = dir.path() / "user";
    const fs::path folder = root / c.base / "chosen";
    const fs::path data = root / "data";
    fs::create_directories(folder);
    fs::create_directories(data);
    if (c.plain_user) {
      ::chmod(dir.path().c_str(), 0755);
      for (const auto& p : {root, folder, folder.parent_path(), data}) {
        ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
      }
    }
    const fs::path target = folder / c.name;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (c.plain_user && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(13);
      ::setenv("HOME", root.c_str(), 1);
      ::setenv("XDG_DATA_HOME", data.c_str(), 1);
      apply_landlock_sandbox();
      if (sandbox_isolation_level() == IsolationLevel::None) ::_exit(77);
      harden_process();
      ino_t opened = 0;
      fs::path staged;
      auto services = original;
      services.open_unnamed_file = [&](int at) {
        const int fd = open_unnamed_default(at);
        struct stat st {};
        if (fd >= 0 && ::fstat(fd, &st) == 0) {
          opened = st.st_ino;
          (void)::dup(fd);  // held until the end: its inode number is not reused by a fallback
        }
        return fd;
      };
      services.before_rename = [&](const fs::path& copy) { staged = copy; };
      install_carrier_services(services);
      if (!c.write(target, bundle_like(5000))) ::_exit(10);
      struct stat st {};
      if (::stat(target.c_str(), &st) != 0) ::_exit(11);
      if (opened == 0 || st.st_ino != opened) ::_exit(12);  // the named fallback was used
      // A cloud-synced folder's copy is made in the data folder's staging folder.
      const bool in_data = staged.parent_path() == data / "vornakite" / "staging";
      ::_exit(in_data == (std::string_view(c.base) == "Dropbox") ? 0 : 14);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no Landlock on this kernel";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_bytes(target), bundle_like(5000));
    EXPECT_EQ(folder_names(folder), (std::vector<std::string>{c.name}));
    const fs::path staging = data / "vornakite" / "staging";
    if (fs::exists(staging)) {
      EXPECT_EQ(folder_names(staging), (std::vector<std::string>{}));
    }
  }
}

TEST_F(BackupSessionTest, SavedFileIsPrivateRecordedAndLowersTheCounterOnce) {
  const std::string words = enrol();
  (void)state_->login_stego_payload.with([](auto& p) { p->changes_since_backup = 4; });
  auto made = call("create_login_backup", {{"phrase", words}});
  ASSERT_TRUE(made.ok) << made.wire;
  // A change saved after the bundle was built stays counted.
  (void)state_->login_stego_payload.with([](auto& p) { p->changes_since_backup = 6; });
  const fs::path target = dir_ / "vault.vornakite-backup";
  write_bytes(target, Bytes{1, 2, 3});
  const std::string text = " \n" + made.value["bundleBase64"].get<std::string>() + "\n ";
  auto saved = call("save_login_backup_file", {{"bundleBase64", text}, {"path", target.string()}});
  ASSERT_TRUE(saved.ok) << saved.wire;
  EXPECT_TRUE(saved.value.is_null());
  const Bytes bundle = *vk::codec::base64_decode_strict(made.value["bundleBase64"].get<std::string>());
  EXPECT_EQ(read_bytes(target), bundle);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(folder_names(dir_.path()), (std::vector<std::string>{"login.png", "vault.vornakite-backup"}));

  auto p = disk_payload();
  ASSERT_EQ(p.backup_locations.size(), 1u);
  EXPECT_EQ(p.backup_locations[0].carrierPath, fs::canonical(target).string());
  EXPECT_EQ(p.backup_locations[0].coverPath, "");
  EXPECT_EQ(p.last_file_backup_digest, vk::crypto::blake3_hash(bundle));
  EXPECT_EQ(p.changes_since_backup, 2u);
  ASSERT_TRUE(p.last_backup_marker);
  EXPECT_EQ(pending_export(), 0u);

  // A second save of the same export lowers nothing more.
  ASSERT_TRUE(call("save_login_backup_file", {{"bundleBase64", text}, {"path", target.string()}}).ok);
  EXPECT_EQ(disk_payload().changes_since_backup, 2u);
}

// A link at the chosen name is neither followed nor replaced by the file: the save answers that
// the path is not one to write, the link and what it names stay as they were, nothing is made.
TEST_F(BackupSessionTest, SaveNeverWritesThroughOrOverALinkAtTheChosenName) {
  const vk::test::TempDir elsewhere;
  const Bytes kept{7, 7, 7};
  write_bytes(elsewhere.path() / "kept.vornakite-backup", kept);
  const fs::path target = dir_ / "b.vornakite-backup";
  for (const auto& link : planted_links(elsewhere.path(), target.filename())) {
    SCOPED_TRACE(link.what);
    fs::create_symlink(link.target, target);
    auto a = call("save_login_backup_file",
                  {{"bundleBase64", b64(bundle_like(120))}, {"path", target.string()}});
    EXPECT_EQ(error_message(a), validation("BACKUP_PATH_INVALID"));
    ASSERT_TRUE(fs::is_symlink(target));
    EXPECT_EQ(fs::read_symlink(target), link.target);
    EXPECT_EQ(read_bytes(elsewhere.path() / "kept.vornakite-backup"), kept);
    EXPECT_EQ(folder_names(elsewhere.path()), (std::vector<std::string>{"kept.vornakite-backup"}));
    EXPECT_EQ(folder_names(dir_.path()),
              (std::vector<std::string>{"b.vornakite-backup", "login.png"}));
    EXPECT_TRUE(payload().backup_locations.empty());
    fs::remove(target);
  }
}

TEST_F(BackupSessionTest, SaveRefusesMalformedBundles) {
  const fs::path target = dir_ / "b.vornakite-backup";
  const std::string cases[] = {"", " \n\t", "@@@@", b64(bundle_like(109)), b64(bundle_like(110, 2)),
                               b64(bundle_like(110)) + "="};
  for (const auto& text : cases) {
    auto a = call("save_login_backup_file", {{"bundleBase64", text}, {"path", target.string()}});
    EXPECT_EQ(error_message(a), validation("BACKUP_BUNDLE_INVALID")) << text.size();
  }
  EXPECT_FALSE(fs::exists(target));
  auto a = call("save_login_backup_file",
                {{"bundleBase64", b64(bundle_like(110))}, {"path", target.string()}});
  ASSERT_TRUE(a.ok) << a.wire;
  EXPECT_EQ(read_bytes(target).size(), 110u);
}

TEST_F(BackupSessionTest, FailedWriteOrFolderFlushKeepsOldFileAndCounter) {
  (void)state_->login_stego_payload.with([](auto& p) { p->changes_since_backup = 3; });
  (void)state_->pending_backup_export_changes.with([](std::uint32_t& v) { v = 3; });
  const fs::path target = dir_ / "c.vornakite-backup";
  write_bytes(target, Bytes{9, 9});
  struct Case {
    const char* what;
    bool fail_rename;
    bool fail_flush;
    rlim_t file_size_limit;  // 0: none
    Bytes left;
  };
  const Case cases[] = {{"rename", true, false, 0, Bytes{9, 9}},
                        {"folder flush", false, true, 0, bundle_like(120)},
                        // The staging file stops growing at 100 bytes: EFBIG, as the program
                        // sees it with SIGXFSZ ignored.
                        {"file-size limit", false, false, 100, Bytes{9, 9}}};
  const auto original = carrier_services();
  vk::app::ignore_write_signals();
  for (const auto& c : cases) {
    write_bytes(target, Bytes{9, 9});
    auto services = original;
    if (c.fail_rename) services.rename_file = [](const fs::path&, const fs::path&) { return EIO; };
    if (c.fail_flush) services.sync_folder = [](const fs::path&) { return EIO; };
    install_carrier_services(services);
    rlimit saved_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_limit), 0);
    if (c.file_size_limit != 0) {
      rlimit low = saved_limit;
      low.rlim_cur = c.file_size_limit;
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
    }
    auto a = call("save_login_backup_file",
                  {{"bundleBase64", b64(bundle_like(120))}, {"path", target.string()}});
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved_limit), 0);
    EXPECT_FALSE(a.ok) << c.what;
    EXPECT_EQ(a.value.value("code", ""), "IO_ERROR") << c.what;
    EXPECT_EQ(read_bytes(target), c.left) << c.what;
    EXPECT_EQ(folder_names(dir_.path()),
              (std::vector<std::string>{"c.vornakite-backup", "login.png"}))
        << c.what;  // no staging file left
    EXPECT_EQ(pending_export(), 3u) << c.what;
    EXPECT_EQ(payload().changes_since_backup, 3u) << c.what;
    EXPECT_TRUE(payload().backup_locations.empty()) << c.what;
  }
  install_carrier_services(original);
}

TEST_F(BackupSessionTest, ReadBackupFileBase64) {
  const fs::path empty = dir_ / "empty.vornakite-backup";
  write_bytes(empty, {});
  const fs::path full = dir_ / "full.vornakite-recovery";
  write_bytes(full, Bytes(kMaxBackupFileBytes, 7));
  const fs::path over = dir_ / "over.vornakite-backup";
  write_bytes(over, Bytes(kMaxBackupFileBytes + 1, 7));
  const fs::path other = dir_ / "notes.txt";
  write_bytes(other, Bytes{1});
  const fs::path link = dir_ / "link.vornakite-backup";
  fs::create_symlink(other, link);
  const fs::path fifo = dir_ / "pipe.vornakite-backup";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  auto a = call("read_backup_file_base64", {{"path", empty.string()}});
  ASSERT_TRUE(a.ok) << a.wire;
  EXPECT_EQ(a.value, "");
  a = call("read_backup_file_base64", {{"path", full.string()}});
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value.get<std::string>().size(), (kMaxBackupFileBytes + 2) / 3 * 4);
  const std::pair<fs::path, const char*> refused[] = {
      {over, "BACKUP_FILE_TOO_LARGE"},    {other, "BACKUP_FILE_NOT_FOUND"},
      {link, "BACKUP_FILE_NOT_FOUND"},    {fifo, "BACKUP_FILE_NOT_FOUND"},
      {dir_ / "none.vornakite-backup", "BACKUP_FILE_NOT_FOUND"},
      {fs::path("rel.vornakite-backup"), "BACKUP_FILE_NOT_FOUND"},
  };
  for (const auto& [path, text] : refused) {
    a = call("read_backup_file_base64", {{"path", path.string()}});
    EXPECT_EQ(error_message(a), validation(text)) << path;
  }
}

}  // namespace
}  // namespace vk::app::test
