// One repackaging as the video preview does it: the whole MKV file in memory, turned into WebM and
// written out. The input is mapped (the preview holds the decrypted file in memory already, so
// the bench does not count a zero-filled copy of it). Usage: bench_remux <in.mkv> <out.webm>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <span>

#include "vk/media/webm_remux.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_remux <in.mkv> <out.webm>\n");
    return 2;
  }
  const int in = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  struct stat st{};
  if (in < 0 || ::fstat(in, &st) != 0 || st.st_size <= 0) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, in, 0);
  ::close(in);
  if (mapped == MAP_FAILED) {
    std::fprintf(stderr, "cannot map %s\n", argv[1]);
    return 1;
  }
  const auto webm =
      vk::media::remux_to_webm(std::span(static_cast<const std::uint8_t*>(mapped), size));
  ::munmap(mapped, size);
  if (!webm) {
    std::fprintf(stderr, "remux failed\n");
    return 1;
  }
  const int out = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return 1;
  std::size_t done = 0;
  while (done < webm->size()) {
    const ssize_t n = ::write(out, webm->data() + done, webm->size() - done);
    if (n <= 0) return 1;
    done += static_cast<std::size_t>(n);
  }
  return ::close(out) == 0 ? 0 : 1;
}
