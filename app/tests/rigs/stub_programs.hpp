// Stub desktop programs in a folder that find_trusted_program is pointed at. Each stub appends
// one line to a shared record: its name, its argument count, its arguments separated by "|", and
// whether it could read /etc/hostname (which the sandbox denies its own process). A stub ends with
// the status written in "<name>.status" beside it (0 when absent).
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vk/app/user_paths.hpp"
#include "vk/test/temp_dir.hpp"

namespace vk::app::test {

class StubPrograms {
 public:
  StubPrograms() { vk::app::testing::set_trusted_program_folders({{folder_.path().string()}}); }
  ~StubPrograms() { vk::app::testing::set_trusted_program_folders(std::nullopt); }
  StubPrograms(const StubPrograms&) = delete;
  StubPrograms& operator=(const StubPrograms&) = delete;

  // The trusted folder must not be writable by group or others (the program checks that).
  [[nodiscard]] bool usable() const {
    struct stat st {};
    return geteuid() == 0 && stat(folder_.path().c_str(), &st) == 0 && (st.st_mode & 022) == 0;
  }

  void add(const std::string& name, int status = 0) {
    const auto path = folder_.path() / name;
    std::ofstream(path) << "#!/bin/sh\n"
                        << "if cat /etc/hostname >/dev/null 2>&1; then r=readable; else r=denied; fi\n"
                        << "a=\"\"; for x in \"$@\"; do a=\"$a|$x\"; done\n"
                        << "printf '%s %s%s %s\\n' \"" << name << "\" \"$#\" \"$a\" \"$r\" >> '"
                        << record_path().string() << "'\n"
                        << "exit " << status << "\n";
    std::filesystem::permissions(path, std::filesystem::perms(0755));
  }

  [[nodiscard]] const std::filesystem::path& folder() const { return folder_.path(); }
  [[nodiscard]] std::filesystem::path record_path() const { return record_.path() / "record"; }
  [[nodiscard]] std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::ifstream in(record_path());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void clear() const { std::filesystem::remove(record_path()); }

 private:
  vk::test::TempDir folder_;
  vk::test::TempDir record_;
};

}  // namespace vk::app::test
