// What the vault side of every render program (PDF pages in pdf_engine.hpp, picture renditions in
// picture_render.hpp, audio conversion in vk/media/audio_wav.hpp) shares: the program's file as
// found and checked, the starter that starts it, and what a start cost. The programs themselves
// are under render/.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::media {

// The render program to start, found and checked: its path and a descriptor of exactly the file
// checked (read-only, close-on-exec, owned by the caller). Nothing when none is installed.
struct RenderProgramFile {
  std::string path;
  int fd = -1;
};

// Whether the file at `path` may be started as a render program, which is handed every file
// previewed: a regular file (not a link) its owner may run, owned by root or this user, writable
// by nobody else, under no folder anyone may write to (sticky folders aside). Whoever could write
// there could otherwise plant a program of their own.
[[nodiscard]] bool render_program_trusted(const std::string& path);

// The starter of every render program. Starts the render program `program_fd` (a descriptor of
// the file found at `program` and checked there, started as it is, with fexecve, so that a file
// swapped in after the check never runs) with `argv` (argv[0] included), `input_fd` as its
// standard input, `output_fd` as its standard output, standard error discarded, and an empty
// environment; answers a process handle (pidfd) that the caller then owns. The default starts it
// from this process, in a session of its own; the program sets the launcher's, so that the render
// program is not bound by this process's sandbox (it confines itself more tightly, and leaves the
// launcher's session itself).
using RenderProgramStarter = std::function<std::expected<int, std::string>(
    const std::string& program, int program_fd, const std::vector<std::string>& argv,
    int input_fd, int output_fd)>;
void set_render_program_starter(RenderProgramStarter starter);

// What one render cost, when this process started the program itself (and so could collect it).
struct RenderUsage {
  bool collected = false;
  std::uint64_t peak_resident_bytes = 0;
  int wait_status = 0;
};

#if defined(VORNAKITE_TEST_HOOKS)
// The render program named `name` (its file name, as kPictureRenderProgram) looked up at `path`
// (checked as an installed one is) instead of the installation's and the build's; nothing: the
// usual lookup.
void set_render_program_for_test(std::string_view name, std::optional<std::string> path);
// The default start, from this process.
[[nodiscard]] std::expected<int, std::string> start_render_program_here(
    const std::string& program, int program_fd, const std::vector<std::string>& argv, int input_fd,
    int output_fd);
#endif

}  // namespace vk::media
