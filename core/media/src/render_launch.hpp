// The vault process's side of every render program (PDF pages, pictures, audio): finding the
// program and opening exactly the file that was checked, handing it its input as a sealed memory
// file, starting it (from this process or through the program's starter), reading its answer
// within a deadline, and killing and collecting it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vk/media/render_program.hpp"

namespace vk::media::render_launch {

using Clock = std::chrono::steady_clock;

// A program's own alarm answers at its wall-clock budget; this side waits a little longer for
// that answer before it kills the program.
inline constexpr auto kDeadlineGrace = std::chrono::seconds(2);

// The options tests hand to the render programs of one kind. Only test builds keep any: a
// shipped program always starts its render programs with none.
class TestOptions {
 public:
  void set([[maybe_unused]] std::vector<std::string> options) {
#if defined(VORNAKITE_TEST_HOOKS)
    std::lock_guard hold(lock_);
    options_ = std::move(options);
#endif
  }
  [[nodiscard]] std::vector<std::string> get() const {
#if defined(VORNAKITE_TEST_HOOKS)
    std::lock_guard hold(lock_);
    return options_;
#else
    return {};
#endif
  }

 private:
#if defined(VORNAKITE_TEST_HOOKS)
  mutable std::mutex lock_;
  std::vector<std::string> options_;
#endif
};

struct Fd {
  int fd = -1;
  explicit Fd(int value) : fd(value) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset();
};

// The pieces, one after the other, as a memory file that nobody can change any more: the program
// sees exactly these bytes, and nothing of them touches a disk. -1 on failure (errno set).
[[nodiscard]] int sealed_memory_file(const char* name,
                                     std::initializer_list<std::span<const std::uint8_t>> pieces);

// The pipe a program answers through (close-on-exec both ends), made as large as the system lets
// an unprivileged process make it (1 MiB by default), so that a large answer crosses in few
// rounds between the program and this side. False on failure (errno set).
[[nodiscard]] bool answer_pipe(int fds[2]);

// The render program `name`: beside the running executable, in ../lib/vornakite/ from its folder,
// and (test builds) at `build_path`, opened as checked (RenderProgramFile).
[[nodiscard]] std::optional<RenderProgramFile> find_program(std::string_view name,
                                                               const char* build_path);

// Starts the program with the starter the program set (set_render_program_starter), or from this
// process; answers its process handle.
[[nodiscard]] std::expected<int, std::string> start(const RenderProgramFile& program,
                                                    const std::vector<std::string>& argv,
                                                    int input_fd, int output_fd);
[[nodiscard]] std::expected<int, std::string> start_here(const std::string& program, int program_fd,
                                                         const std::vector<std::string>& argv,
                                                         int input_fd, int output_fd);

// Waits until `fd` has `events` or the deadline passes; false on the deadline.
bool wait_for(int fd, short events, Clock::time_point deadline);

enum class ReadResult { kDone, kEnded, kDeadline, kFailed };
[[nodiscard]] ReadResult read_exact(int fd, std::uint8_t* out, std::size_t size,
                                    Clock::time_point deadline);

// A started program, killed (when it has not ended by itself soon after its answer) and
// collected (where it is this process's child) when it goes out of scope.
class Running {
 public:
  Running(int pidfd, RenderUsage* usage) : pidfd_(pidfd), usage_(usage) {}
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running();
  void kill();
  // The process handle, no longer this object's to wait for, kill or collect.
  [[nodiscard]] int release() {
    const int fd = pidfd_;
    pidfd_ = -1;
    return fd;
  }

 private:
  int pidfd_;
  RenderUsage* usage_;
};

#if defined(VORNAKITE_TEST_HOOKS)
// Starts `program` with `argv` and a one-byte sealed memory file as its input, and answers what it
// writes until it ends (within `wall_time` and the grace): a probe's report, never a real answer.
[[nodiscard]] std::expected<std::string, std::string> run_for_test(
    const RenderProgramFile& program, const std::vector<std::string>& argv,
    Clock::duration wall_time);
#endif

}  // namespace vk::media::render_launch
