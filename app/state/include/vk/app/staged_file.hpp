// A new file written in full and flushed before it gets its name, for writers that then rename it
// over the file it replaces.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

namespace vk::app {

// Creates `path` (which must not exist yet; never through a link) with permissions 0600, holding
// `bytes` flushed to stable storage. Where the file system allows it, the bytes are written into
// a file without a name in the same folder that is named `path` only once it is complete and
// flushed, so a process killed while writing leaves nothing behind; where it does not (no
// O_TMPFILE, no /proc), a named file is created exclusively and written instead. Returns 0 or an
// errno value; after a failure nothing is left at `path`.
[[nodiscard]] int write_new_flushed_file(const std::filesystem::path& path,
                                         std::span<const std::uint8_t> bytes);

}  // namespace vk::app
