// Chooses the network helper file to start, so that the helper that runs is byte for byte the one
// built with this program: an installed copy beside the program whose BLAKE3 digest equals the
// carried image, else a copy in the app home folder, written from the image when needed.
//
// The chosen file comes back as an open read-only descriptor of exactly the bytes that were
// checked; the helper is started from that descriptor (fexecve through the launcher), so the file
// cannot be swapped between the check and the start.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "vk/app/app_error.hpp"
#include "vk/app/launcher.hpp"

namespace vk::app {

struct PlacedHelper {
  std::string path;
  int fd = -1;  // read-only, close-on-exec; owned by the caller
};

// The helper program carried inside this executable (empty when the build has none).
std::span<const unsigned char> net_helper_image();

// The app home folder ($HOME/.vornakite), not created here.
std::expected<std::string, AppError> data_dir_path();

// `executable` is the running program's path (the target of /proc/self/exe).
std::expected<PlacedHelper, AppError> place_net_helper(std::span<const unsigned char> image,
                                                       const std::string& executable);
std::expected<PlacedHelper, AppError> place_net_helper();

// Starts the placed helper from its checked descriptor through the launcher (so it runs outside
// the program's sandbox), with an environment cleared but for HOME, XDG_DATA_HOME and
// XDG_CONFIG_HOME, `channel_in` as its standard input, `channel_out` as its standard output and
// standard error discarded. Returns its process id and handle, or the launcher's reason.
std::expected<launcher::Spawned, std::string> start_placed_helper(const PlacedHelper& helper,
                                                                  int channel_in, int channel_out);

// A sealed in-memory copy of what `fd` holds (no writes, no growing or shrinking, no further
// seals): read-only, close-on-exec, runnable with fexecve. -1 on failure.
int sealed_memory_copy(int fd);

std::array<std::uint8_t, 32> helper_digest(std::span<const unsigned char> bytes);
// BLAKE3 of what `fd` holds (read from its start) equals `digest`.
bool fd_matches_digest(int fd, const std::array<std::uint8_t, 32>& digest);

}  // namespace vk::app
