#include "vk/app/user_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "vk/crypto/crypto.hpp"

namespace vk::app {

std::expected<UserFileFolder, int> UserFileFolder::open(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return UserFileFolder(fd);
}

std::expected<UserFileFolder, int> UserFileFolder::open_resolved(
    const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return UserFileFolder(fd);
}

UserFileFolder::UserFileFolder(UserFileFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

UserFileFolder& UserFileFolder::operator=(UserFileFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UserFileFolder::~UserFileFolder() {
  if (fd_ >= 0) ::close(fd_);
}

UserFileFolder::Entry UserFileFolder::entry(const std::string& name) const {
  struct stat st {};
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Entry::nothing : Entry::other;
  }
  return S_ISREG(st.st_mode) ? Entry::regular_file : Entry::other;
}

std::expected<int, int> UserFileFolder::create_new(const std::string& name) const {
  for (;;) {
    const int fd =
        ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EINTR) return std::unexpected(errno);
  }
}

std::expected<std::pair<std::string, int>, int> UserFileFolder::create_temporary() const {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::array<std::uint8_t, 8> random{};
    if (const int err = vk::crypto::fill_os_random(random); err != 0) return std::unexpected(err);
    char suffix[17];
    for (std::size_t i = 0; i < random.size(); ++i) {
      std::snprintf(suffix + 2 * i, 3, "%02x", random[i]);
    }
    std::string name = std::string(".vktmp-") + suffix;
    auto fd = create_new(name);
    if (fd) return std::pair{std::move(name), *fd};
    if (fd.error() != EEXIST) return std::unexpected(fd.error());
  }
  return std::unexpected(EEXIST);
}

int UserFileFolder::move_to_new_name(const std::string& from, const std::string& to) const {
  return ::renameat2(fd_, from.c_str(), fd_, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

int UserFileFolder::move_over_file(const std::string& from, const std::string& to) const {
  // A link put in place between this look and the rename is replaced, never followed: what it
  // names stays as it was.
  if (entry(to) == Entry::other) return EEXIST;
  return ::renameat(fd_, from.c_str(), fd_, to.c_str()) == 0 ? 0 : errno;
}

int UserFileFolder::remove(const std::string& name) const {
  return ::unlinkat(fd_, name.c_str(), 0) == 0 ? 0 : errno;
}

int UserFileFolder::sync() const {
  return ::fsync(fd_) == 0 ? 0 : errno;
}

}  // namespace vk::app
