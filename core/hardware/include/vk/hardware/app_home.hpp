// Where the per-user files of the program live.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "vk/hardware/hardware_error.hpp"

namespace vk::hardware {

// $HOME/.vornakite. Creates nothing; callers create the folder when they first write into it.
[[nodiscard]] HwResult<std::filesystem::path> data_dir_path();
// The same folder, for the files of the hardware-binding layer (its own failure text).
[[nodiscard]] HwResult<std::filesystem::path> hardware_binding_dir_path();

// Replaces one of the program's small private files: a `.vktmp-` temporary in the same folder
// (exclusive, no link followed, 0600), written whole and flushed, renamed over the file, then the
// folder flushed. A crash at any point leaves the old or the new content, never a partial file.
[[nodiscard]] bool replace_private_file(const std::filesystem::path& path,
                                        std::span<const std::uint8_t> bytes);

}  // namespace vk::hardware
