// What the rigs that run stand-ins as child processes share: finding the program, stopping the
// child and reading the log it wrote.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace vk::test {

// The first executable `name` in a folder of PATH or, after those, of `fallback_dirs`
// (':'-separated); empty when there is none.
[[nodiscard]] std::string find_program_on_path(const std::string& name,
                                               const std::string& fallback_dirs);

// Asks child `pid` to end (SIGTERM) and reaps it, killing it when it has not ended within three
// seconds; `pid` is -1 afterwards. Does nothing for a pid of 0 or less.
void stop_child(pid_t& pid);

// The text of a file, empty when it cannot be read (a log the child never wrote).
[[nodiscard]] std::string read_text_file(const std::filesystem::path& path);

}  // namespace vk::test
