#include "vk/app/staged_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "vk/app/login_carrier.hpp"

namespace vk::app {
namespace {

// Writes every byte and flushes; 0 or an errno value (a write that makes no progress is EIO).
int write_all_and_flush(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    done += static_cast<std::size_t>(n);
  }
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int open_unnamed(int folder_fd) {
  if (const auto services = carrier_services(); services.open_unnamed_file) {
    return services.open_unnamed_file(folder_fd);
  }
  return ::openat(folder_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
}

enum class Unnamed { named, failed, unavailable };

// The unnamed file, written, flushed and then linked as `name`.
Unnamed write_through_unnamed(int folder_fd, const std::string& name,
                              std::span<const std::uint8_t> bytes, int& error) {
  reach_file_write_step(FileWriteStep::CreateCopy);
  const int fd = open_unnamed(folder_fd);
  if (fd < 0) return Unnamed::unavailable;
  if (const int err = write_all_and_flush(fd, bytes); err != 0) {
    // A failed write fails the same way through a named file; nothing has a name yet.
    ::close(fd);
    error = err;
    return Unnamed::failed;
  }
  // linkat with AT_EMPTY_PATH would need CAP_DAC_READ_SEARCH; the descriptor's entry in /proc
  // names the same file for any user.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  reach_file_write_step(FileWriteStep::NameCopy);
  const bool linked =
      ::linkat(AT_FDCWD, self.c_str(), folder_fd, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
  const int link_error = errno;
  ::close(fd);
  if (linked) return Unnamed::named;
  // An existing name fails the same way through a named file.
  if (link_error == EEXIST) {
    error = EEXIST;
    return Unnamed::failed;
  }
  return Unnamed::unavailable;
}

}  // namespace

int write_new_flushed_file(int folder_fd, const std::string& name,
                           std::span<const std::uint8_t> bytes) {
  int error = 0;
  switch (write_through_unnamed(folder_fd, name, bytes, error)) {
    case Unnamed::named:
      return 0;
    case Unnamed::failed:
      return error;
    case Unnamed::unavailable:
      break;
  }
  // A fresh file that nobody can have prepared: never an existing file or a link.
  reach_file_write_step(FileWriteStep::NameCopy);
  const int fd =
      ::openat(folder_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  error = write_all_and_flush(fd, bytes);
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  if (error != 0) (void)::unlinkat(folder_fd, name.c_str(), 0);
  return error;
}

}  // namespace vk::app
