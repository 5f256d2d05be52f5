#include "vk/hardware/app_home.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "vk/crypto/crypto.hpp"

namespace vk::hardware {
namespace {

namespace fs = std::filesystem;

bool fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

std::string random_hex16() {
  std::array<std::uint8_t, 8> bytes{};
  if (vk::crypto::fill_os_random(bytes) != 0) return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}


// A HOME that is empty or relative would put machine-bound files wherever the program happens
// to have been started; it counts as not set.
std::optional<std::filesystem::path> absolute_home() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home != '/') return std::nullopt;
  return std::filesystem::path(home);
}

}  // namespace

HwResult<std::filesystem::path> data_dir_path() {
  const auto home = absolute_home();
  if (!home) return std::unexpected(HardwareError::security_module("No writable home directory"));
  return *home / ".vornakite";
}

HwResult<std::filesystem::path> hardware_binding_dir_path() {
  const auto home = absolute_home();
  if (!home) {
    return std::unexpected(
        HardwareError::security_module("No writable home directory for hardware binding"));
  }
  return *home / ".vornakite";
}

bool replace_private_file(const fs::path& path, std::span<const std::uint8_t> blob) {
  const std::string suffix = random_hex16();
  if (suffix.empty()) return false;
  const fs::path folder = path.parent_path();
  const fs::path temp = folder / (".vktmp-" + path.filename().string() + "-" + suffix);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0600) == 0;
  std::size_t done = 0;
  while (ok && done < blob.size()) {
    const ssize_t n = ::write(fd, blob.data() + done, blob.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      done += static_cast<std::size_t>(n);
  }
  ok = ok && fsync_retrying(fd);
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    (void)::unlink(temp.c_str());
    return false;
  }
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)fsync_retrying(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace vk::hardware
