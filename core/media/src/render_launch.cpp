#include "render_launch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>

#include "vk/memory/planted_file.hpp"

namespace vk::media {

namespace {

std::mutex& starter_mutex() {
  static std::mutex lock;
  return lock;
}
RenderProgramStarter& starter_slot() {
  static RenderProgramStarter starter;
  return starter;
}

#if defined(VORNAKITE_TEST_HOOKS)
std::mutex g_program_for_test_lock;
// The render program's name and the file looked up in its place.
std::map<std::string, std::string, std::less<>> g_programs_for_test;
#endif

}  // namespace

bool render_program_trusted(const std::string& path) {
  return memory::nobody_else_could_plant(path, memory::PlantedFileUse::Started);
}

void set_render_program_starter(RenderProgramStarter starter) {
  std::lock_guard hold(starter_mutex());
  starter_slot() = std::move(starter);
}

#if defined(VORNAKITE_TEST_HOOKS)
void set_render_program_for_test(std::string_view name, std::optional<std::string> path) {
  std::lock_guard hold(g_program_for_test_lock);
  if (path)
    g_programs_for_test.insert_or_assign(std::string(name), std::move(*path));
  else
    g_programs_for_test.erase(std::string(name));
}

std::expected<int, std::string> start_render_program_here(const std::string& program,
                                                          int program_fd,
                                                          const std::vector<std::string>& argv,
                                                          int input_fd, int output_fd) {
  return render_launch::start_here(program, program_fd, argv, input_fd, output_fd);
}
#endif

namespace render_launch {

void Fd::reset() {
  if (fd >= 0) close(fd);
  fd = -1;
}

int sealed_memory_file(const char* name, std::initializer_list<std::span<const std::uint8_t>> pieces) {
  const int fd = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  for (const auto piece : pieces) {
    std::size_t written = 0;
    while (written < piece.size()) {
      const ssize_t n = write(fd, piece.data() + written, piece.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int error = n < 0 ? errno : EIO;
        close(fd);
        errno = error;
        return -1;
      }
      written += static_cast<std::size_t>(n);
    }
  }
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

bool answer_pipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  // Only advice: a smaller pipe works the same, in more rounds.
  (void)fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
  return true;
}

std::optional<RenderProgramFile> find_program(std::string_view name, const char* build_path) {
  namespace fs = std::filesystem;
#if defined(VORNAKITE_TEST_HOOKS)
  {
    std::lock_guard hold(g_program_for_test_lock);
    if (const auto it = g_programs_for_test.find(name); it != g_programs_for_test.end()) {
      const int fd = memory::open_unplanted(it->second, memory::PlantedFileUse::Started);
      if (fd < 0) return std::nullopt;
      return RenderProgramFile{it->second, fd};
    }
  }
#endif
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) {
    const fs::path folder = exe.parent_path();
    for (const auto& candidate :
         {folder / name, folder.parent_path() / "lib" / "vornakite" / name}) {
      // The file checked is the file started: the descriptor is of what passed.
      const std::string path = candidate.lexically_normal().string();
      const int fd = memory::open_unplanted(path, memory::PlantedFileUse::Started);
      if (fd >= 0) return RenderProgramFile{path, fd};
    }
  }
#if defined(VORNAKITE_TEST_HOOKS)
  // Test programs run from the build folder, where the render programs are built beside them;
  // their modes follow whoever built them, so they are taken as they are (never through a link).
  if (build_path != nullptr) {
    const int fd = open(build_path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
      return RenderProgramFile{build_path, fd};
    if (fd >= 0) close(fd);
  }
#else
  (void)build_path;
#endif
  return std::nullopt;
}

// The default: the program is this process's own child, in a session of its own, started from
// the checked descriptor. The child does only what is safe between fork and exec in a process with
// threads; a start that fails reports its errno through a pipe that closes on the exec.
std::expected<int, std::string> start_here(const std::string&, int program_fd,
                                           const std::vector<std::string>& argv, int input_fd,
                                           int output_fd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  char* no_environment[] = {nullptr};
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  const pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (setsid() >= 0 && null_fd >= 0 && dup2(input_fd, STDIN_FILENO) >= 0 &&
        dup2(output_fd, STDOUT_FILENO) >= 0 && dup2(null_fd, STDERR_FILENO) >= 0) {
      fexecve(program_fd, args.data(), no_environment);
    }
    const int error = errno;
    (void)!write(report[1], &error, sizeof error);
    _exit(127);
  }
  close(report[1]);
  if (pid < 0) {
    const int error = errno;
    close(report[0]);
    return std::unexpected(std::string(std::strerror(error)));
  }
  int error = 0;
  ssize_t n;
  do {
    n = read(report[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  // Not yet collected, so the id still names this child.
  const int pidfd = n == 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0)) : -1;
  if (pidfd < 0) {
    const int open_error = n == 0 ? errno : error;
    ::kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(std::string(std::strerror(open_error)));
  }
  return pidfd;
}

std::expected<int, std::string> start(const RenderProgramFile& program,
                                      const std::vector<std::string>& argv, int input_fd,
                                      int output_fd) {
  RenderProgramStarter starter;
  {
    std::lock_guard starter_hold(starter_mutex());
    starter = starter_slot();
  }
  if (!starter) starter = start_here;
  return starter(program.path, program.fd, argv, input_fd, output_fd);
}

bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

ReadResult read_exact(int fd, std::uint8_t* out, std::size_t size, Clock::time_point deadline) {
  while (size > 0) {
    if (!wait_for(fd, POLLIN, deadline)) return ReadResult::kDeadline;
    const ssize_t n = read(fd, out, size);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return ReadResult::kFailed;
    if (n == 0) return ReadResult::kEnded;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return ReadResult::kDone;
}

Running::~Running() {
  if (pidfd_ < 0) return;
  // Whatever the answer was, the program has nothing left to do.
  if (!wait_for(pidfd_, POLLIN, Clock::now() + std::chrono::milliseconds(500))) kill();
  siginfo_t info{};
  rusage use{};
  long done;
  do {
    done = syscall(SYS_waitid, P_PIDFD, pidfd_, &info, WEXITED, &use);
  } while (done < 0 && errno == EINTR);
  if (done == 0 && usage_ != nullptr) {
    usage_->collected = true;
    usage_->peak_resident_bytes = static_cast<std::uint64_t>(use.ru_maxrss) * 1024;
    usage_->wait_status = info.si_code == CLD_EXITED ? (info.si_status & 0xff) << 8
                                                     : (info.si_status & 0x7f);
  }
  close(pidfd_);
}

void Running::kill() { syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0); }

#if defined(VORNAKITE_TEST_HOOKS)
std::expected<std::string, std::string> run_for_test(const RenderProgramFile& program,
                                                     const std::vector<std::string>& argv,
                                                     Clock::duration wall_time) {
  Fd program_file(program.fd);
  const std::uint8_t one_byte[] = {'%'};
  Fd input(sealed_memory_file("vornakite-test", {std::span<const std::uint8_t>(one_byte)}));
  int pipe_fds[2];
  if (input.fd < 0 || !answer_pipe(pipe_fds))
    return std::unexpected(std::string(std::strerror(errno)));
  Fd answer(pipe_fds[0]);
  Fd answer_end(pipe_fds[1]);
  auto started = start(program, argv, input.fd, answer_end.fd);
  if (!started) return std::unexpected(started.error());
  input.reset();
  answer_end.reset();
  Running running(*started, nullptr);
  const auto deadline = Clock::now() + wall_time + kDeadlineGrace;
  std::string out;
  for (;;) {
    std::uint8_t chunk[4096];
    if (!wait_for(answer.fd, POLLIN, deadline)) return std::unexpected(std::string("deadline"));
    const ssize_t n = read(answer.fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(n));
  }
  return out;
}
#endif

}  // namespace render_launch
}  // namespace vk::media
