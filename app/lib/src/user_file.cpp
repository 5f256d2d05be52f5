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
  return UserFileFolder(vk::base::UniqueFd(fd));
}

std::expected<UserFileFolder, int> UserFileFolder::open_resolved(
    const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return UserFileFolder(vk::base::UniqueFd(fd));
}

UserFileFolder::Entry UserFileFolder::entry(const std::string& name) const {
  struct stat st {};
  if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Entry::nothing : Entry::other;
  }
  return S_ISREG(st.st_mode) ? Entry::regular_file : Entry::other;
}

vk::base::FdOrErrno UserFileFolder::create_new(const std::string& name) const {
  for (;;) {
    const int fd = ::openat(fd_.get(), name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return vk::base::UniqueFd(fd);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

std::expected<std::pair<std::string, vk::base::UniqueFd>, int> UserFileFolder::create_temporary()
    const {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::array<std::uint8_t, 8> random{};
    if (const int err = vk::crypto::fill_os_random(random); err != 0) return std::unexpected(err);
    char suffix[17];
    for (std::size_t i = 0; i < random.size(); ++i) {
      std::snprintf(suffix + 2 * i, 3, "%02x", random[i]);
    }
    std::string name = std::string(".vktmp-") + suffix;
    auto fd = create_new(name);
    if (fd) return std::pair{std::move(name), std::move(*fd)};
    if (fd.error() != EEXIST) return std::unexpected(fd.error());
  }
  return std::unexpected(EEXIST);
}

int UserFileFolder::move_to_new_name(const std::string& from, const std::string& to) const {
  return ::renameat2(fd_.get(), from.c_str(), fd_.get(), to.c_str(), RENAME_NOREPLACE) == 0 ? 0
                                                                                            : errno;
}

int UserFileFolder::move_over_file(const std::string& from, const std::string& to) const {
  // A link put in place between this look and the rename is replaced, never followed: what it
  // names stays as it was.
  if (entry(to) == Entry::other) return EEXIST;
  return ::renameat(fd_.get(), from.c_str(), fd_.get(), to.c_str()) == 0 ? 0 : errno;
}

int UserFileFolder::remove(const std::string& name) const {
  return ::unlinkat(fd_.get(), name.c_str(), 0) == 0 ? 0 : errno;
}

int UserFileFolder::sync() const {
  return ::fsync(fd_.get()) == 0 ? 0 : errno;
}

}  // namespace vk::app
