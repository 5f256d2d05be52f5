// Where the per-user files of the program live.
#pragma once

#include <filesystem>

#include "vk/hardware/hardware_error.hpp"

namespace vk::hardware {

// $HOME/.vornakite. Creates nothing; callers create the folder when they first write into it.
[[nodiscard]] HwResult<std::filesystem::path> data_dir_path();
// The same folder, for the files of the hardware-binding layer (its own failure text).
[[nodiscard]] HwResult<std::filesystem::path> hardware_binding_dir_path();

}  // namespace vk::hardware
