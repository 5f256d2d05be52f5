// What a fuzz target of a render program's answer reader reads from: the input's bytes in a
// memory file, read from its start, as the reader would read the program's pipe (its end is the
// program's end). -1 when the file cannot be made.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace vk::media::fuzz {

inline int answer_file(const std::uint8_t* data, std::size_t size) {
  const int fd = memfd_create("answer", MFD_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = write(fd, data + written, size - written);
    if (n <= 0) {
      close(fd);
      return -1;
    }
    written += static_cast<std::size_t>(n);
  }
  if (lseek(fd, 0, SEEK_SET) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace vk::media::fuzz
