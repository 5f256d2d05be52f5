#include "vk/app/helper_placement.hpp"

#include <blake3.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "vk/app/launcher.hpp"
#include "vk/codec/utf8.hpp"

namespace vk::app {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int error) {
  return std::strerror(error);
}

bool regular_file(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Opens an existing helper copy for reading and checks it.
int open_matching(const std::string& path, const std::array<std::uint8_t, 32>& digest,
                  bool follow_links) {
  const int flags = O_RDONLY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW);
  const int fd = open(path.c_str(), flags);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !fd_matches_digest(fd, digest)) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::array<std::uint8_t, 32> helper_digest(std::span<const unsigned char> bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  std::array<std::uint8_t, 32> out{};
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

bool fd_matches_digest(int fd, const std::array<std::uint8_t, 32>& digest) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  std::vector<unsigned char> buffer(1 << 16);
  off_t offset = 0;
  for (;;) {
    const ssize_t n = pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    blake3_hasher_update(&hasher, buffer.data(), static_cast<std::size_t>(n));
    offset += n;
  }
  std::array<std::uint8_t, 32> out{};
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out == digest;
}

int sealed_memory_copy(int fd) {
#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif
  // Kernels that know MFD_EXEC may refuse executable memory files without it; older ones refuse
  // the flag itself.
  int memory = memfd_create("vornakite-net-helper", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
  if (memory < 0 && errno == EINVAL) {
    memory = memfd_create("vornakite-net-helper", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  }
  if (memory < 0) return -1;
  std::vector<unsigned char> buffer(1 << 16);
  off_t offset = 0;
  for (;;) {
    const ssize_t n = pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(memory);
      return -1;
    }
    if (n == 0) break;
    std::size_t written = 0;
    while (written < static_cast<std::size_t>(n)) {
      const ssize_t w = write(memory, buffer.data() + written, static_cast<std::size_t>(n) - written);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        close(memory);
        return -1;
      }
      written += static_cast<std::size_t>(w);
    }
    offset += n;
  }
  if (fcntl(memory, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    close(memory);
    return -1;
  }
  return memory;
}

std::expected<std::string, AppError> data_dir_path() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0')
    return std::unexpected(AppError::io("No writable home directory"));
  return std::string(home) + "/.vornakite";
}

std::expected<PlacedHelper, AppError> place_net_helper(std::span<const unsigned char> image,
                                                       const std::string& executable) {
  constexpr const char* kName = "vornakite-net-helper";
  // 1. Installed copy: beside the executable, else in ../lib; only one candidate is considered.
  std::string installed;
  const fs::path exe(executable);
  if (!executable.empty() && exe.has_parent_path()) {
    const fs::path folder = exe.parent_path();
    const std::string beside = (folder / kName).string();
    if (regular_file(beside)) {
      installed = beside;
    } else if (folder.has_parent_path() && folder.parent_path() != folder) {
      const std::string in_lib = (folder.parent_path() / "lib" / kName).string();
      if (regular_file(in_lib)) installed = in_lib;
    }
  }
  // 2. The expected digest, computed afresh.
  const auto digest = helper_digest(image);
  // 3. A matching installed copy.
  if (!installed.empty()) {
    const int fd = open_matching(installed, digest, true);
    if (fd >= 0) return PlacedHelper{installed, fd};
  }
  // 4. The app home folder.
  auto home = data_dir_path();
  if (!home) {
    return std::unexpected(AppError::io(
        "The VornaKite folder for the matching helper is unavailable: " + home.error().display()));
  }
  const fs::path copy = fs::path(*home) / kName;
  // 5. A matching copy there is used as it is. Links are never followed in the app home folder.
  if (const int fd = open_matching(copy.string(), digest, false); fd >= 0) {
    return PlacedHelper{copy.string(), fd};
  }
  // 6-7. Its folder.
  const fs::path folder = copy.parent_path();
  if (folder.empty()) return std::unexpected(AppError::internal("Helper folder unknown."));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec)
    return std::unexpected(AppError::io("The VornaKite folder cannot be created: " + ec.message()));

  // 8. Write the copy through a fresh temporary that nobody else can have prepared.
  const std::string temp = copy.string() + ".neu";
  auto save_failed = [&](int error) {
    unlink(temp.c_str());
    return std::unexpected(AppError::io(
        "The matching helper could not be saved (" + errno_text(error) +
        "). Free disk space or restore write access to the VornaKite folder, then start again."));
  };
  struct stat leftover {};
  if (lstat(temp.c_str(), &leftover) == 0) unlink(temp.c_str());
  const int out = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return save_failed(errno);
  std::size_t written = 0;
  while (written < image.size()) {
    const ssize_t n = write(out, image.data() + written, image.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : ENOSPC;
      close(out);
      return save_failed(error);
    }
    written += static_cast<std::size_t>(n);
  }
  if (fsync(out) != 0 || fchmod(out, 0500) != 0) {
    const int error = errno;
    close(out);
    return save_failed(error);
  }
  // A read-only descriptor of the same file: a program cannot run from a file still open for
  // writing, and this one keeps naming exactly the bytes written here.
  const std::string self_fd = "/proc/self/fd/" + std::to_string(out);
  const int in = open(self_fd.c_str(), O_RDONLY | O_CLOEXEC);
  const int reopen_error = errno;
  close(out);
  if (in < 0) return save_failed(reopen_error);
  if (rename(temp.c_str(), copy.c_str()) != 0) {
    const int error = errno;
    close(in);
    return save_failed(error);
  }
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  // 9. Check what was written.
  if (!fd_matches_digest(in, digest)) {
    close(in);
    unlink(copy.c_str());
    return std::unexpected(AppError::io(
        "The matching helper was saved incompletely and has been removed. Free disk space and "
        "start again."));
  }
  return PlacedHelper{copy.string(), in};
}

std::expected<launcher::Spawned, std::string> start_placed_helper(const PlacedHelper& helper,
                                                                  int channel_in, int channel_out) {
  launcher::SpawnRequest request;
  request.exec_fd = helper.fd;
  request.argv = {helper.path};
  std::vector<std::string> env;
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
    // Only values that are valid UTF-8 are passed on; the helper reads them as text.
    const char* value = std::getenv(name);
    if (value != nullptr && codec::is_valid_utf8(value))
      env.push_back(std::string(name) + "=" + value);
  }
  request.env = std::move(env);
  request.stdin_fd = channel_in;
  request.stdout_fd = channel_out;
  request.stderr_fd = launcher::kNull;
  return launcher::spawn_with_handle(request);
}

std::expected<PlacedHelper, AppError> place_net_helper() {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string executable;
  if (n > 0) executable.assign(exe, static_cast<std::size_t>(n));
  return place_net_helper(net_helper_image(), executable);
}

}  // namespace vk::app

extern "C" const unsigned char vk_net_helper_image_start[];
extern "C" const unsigned char vk_net_helper_image_end[];

namespace vk::app {

std::span<const unsigned char> net_helper_image() {
  return {vk_net_helper_image_start,
          static_cast<std::size_t>(vk_net_helper_image_end - vk_net_helper_image_start)};
}

}  // namespace vk::app
