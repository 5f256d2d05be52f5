#include "vk/memory/planted_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vk::memory {

namespace {

bool owned_by_root_or_me(const struct stat& st) {
  return st.st_uid == 0 || st.st_uid == geteuid();
}

// Every folder on the way, up to "/": owned by root or this user, and writable by nobody else
// unless sticky (where only an entry's owner, the folder's owner and root may remove or rename
// the entry, and the entries checked here are all root's or this user's).
bool folders_are_mine(const std::string& path) {
  std::string ancestor = path;
  for (;;) {
    const auto slash = ancestor.find_last_of('/');
    ancestor = slash == 0 ? std::string("/") : ancestor.substr(0, slash);
    struct stat folder {};
    if (stat(ancestor.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) return false;
    if (!owned_by_root_or_me(folder)) return false;
    if ((folder.st_mode & 0022) != 0 && (folder.st_mode & S_ISVTX) == 0) return false;
    if (ancestor == "/") return true;
  }
}

}  // namespace

int open_unplanted(const std::string& path, PlantedFileUse use) {
  if (path.empty() || path.front() != '/') return -1;
  // Not a link, and never waiting on a pipe: only a regular file is wanted.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  const bool trusted =
      fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && owned_by_root_or_me(st) &&
      (st.st_mode & 0022) == 0 && (use != PlantedFileUse::Started || (st.st_mode & S_IXUSR) != 0) &&
      // The folders are checked after the open: nobody else may change any of them, so the name
      // opened still leads to the file opened.
      folders_are_mine(path);
  if (!trusted) {
    close(fd);
    return -1;
  }
  return fd;
}

bool nobody_else_could_plant(const std::string& path, PlantedFileUse use) {
  const int fd = open_unplanted(path, use);
  if (fd < 0) return false;
  close(fd);
  return true;
}

}  // namespace vk::memory
