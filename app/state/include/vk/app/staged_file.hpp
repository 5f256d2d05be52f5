// A new file written in full and flushed before it gets its name, for writers that then rename it
// over the file it replaces.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vk::app {

// Creates `name` in the folder open as `folder_fd` (the name must not exist yet; never through a
// link) with permissions 0600, holding `bytes` flushed to stable storage. Every step names the
// file relative to that descriptor, so a folder moved away or replaced (by another, or a link)
// since it was opened never receives the file. Where the file system allows it, the bytes are
// written into a file without a name in that folder that is named only once it is complete and
// flushed, so a process killed while writing leaves nothing behind; where it does not (no
// O_TMPFILE, no /proc), a named file is created exclusively and written instead. Returns 0 or an
// errno value; after a failure nothing is left under `name`.
[[nodiscard]] int write_new_flushed_file(int folder_fd, const std::string& name,
                                         std::span<const std::uint8_t> bytes);

}  // namespace vk::app
