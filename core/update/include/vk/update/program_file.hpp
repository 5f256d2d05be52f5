// Replacing a program file in place without a moment in which it is missing: the new bytes go to
// an exclusive temporary in the program's own folder (so the final rename never crosses a file
// system), are flushed and made executable, the old program is kept under the backup name (a hard
// link, or a copy where linking fails), and one rename puts the new program in place, followed
// by a flush of the folder. A failure before that rename leaves the old program untouched.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace vk::update {

// The program file's path with its extension replaced by "vorher-update" (appended after a "."
// when the name has none).
[[nodiscard]] std::string backup_path_for(const std::string& program);

// The parent folder of a path, or empty when it has none.
[[nodiscard]] std::string parent_folder(const std::string& path);

enum class ReplaceStep : std::uint8_t { Write, MarkExecutable, Backup, MoveIn };

struct ReplaceFailure {
  ReplaceStep step = ReplaceStep::Write;
  std::string text;  // the system's description
};

[[nodiscard]] std::expected<void, ReplaceFailure> replace_program_file(
    const std::string& program, std::span<const std::uint8_t> bytes);

// The ELF test between the running program's first 20 bytes and the new bytes: the new file has
// at least 20 bytes, the program starts with the ELF magic, the first 8 bytes (magic, class,
// byte order, version, OS ABI) and the machine field (bytes 18 and 19) are equal.
[[nodiscard]] bool elf_header_matches(std::span<const std::uint8_t> program_head,
                                      std::span<const std::uint8_t> bytes);

}  // namespace vk::update
