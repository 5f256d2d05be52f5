#include "vk/memory/planted_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace vk::memory {

bool nobody_else_could_plant(const std::string& path, PlantedFileUse use) {
  if (path.empty() || path.front() != '/') return false;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != geteuid()) return false;
  if ((st.st_mode & 0022) != 0) return false;
  if (use == PlantedFileUse::Started && (st.st_mode & S_IXUSR) == 0) return false;
  // Every folder on the way: a folder anyone may write to (and whose entries anyone may
  // therefore replace) ends the search.
  std::string ancestor = path;
  for (;;) {
    const auto slash = ancestor.find_last_of('/');
    ancestor = slash == 0 ? std::string("/") : ancestor.substr(0, slash);
    struct stat folder {};
    if (stat(ancestor.c_str(), &folder) != 0 || (folder.st_mode & 01002) == 0002) return false;
    if (ancestor == "/") return true;
  }
}

}  // namespace vk::memory
