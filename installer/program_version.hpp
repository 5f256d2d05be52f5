// The version record of a VornaKite program file: an ELF note with the owner "VornaKite" and the
// type 1 whose description is the program's release version text. The linker gathers it into a
// note segment, which every kind of strip keeps, so the installer can learn which release it is
// about to replace by reading the file, without running it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vk::installer {

inline constexpr std::string_view kVersionNoteOwner = "VornaKite";
inline constexpr std::uint32_t kVersionNoteType = 1;
// Longer version texts are no version this program writes.
inline constexpr std::size_t kMaxVersionTextLen = 64;

// The version text of the record in the 64-bit little-endian ELF file open on `fd`; nothing when
// the file is no such ELF file, carries no record, or carries two that disagree. Reads with pread
// only, so the descriptor's position is left alone.
[[nodiscard]] std::optional<std::string> read_program_version(int fd);

}  // namespace vk::installer
