// Files the user named on the host (an export, a backup file, a saved package), reached through
// their folder's descriptor. The folder is resolved once; every later step names the file relative
// to that descriptor and never follows a link at the file's own name, so a name that someone
// else put in a shared or download folder (a link to a file elsewhere, or to one not there yet)
// can neither receive the content nor be replaced.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <utility>

#include "vk/base/unique_fd.hpp"

namespace vk::app {

class UserFileFolder {
 public:
  // The folder, opened for the steps below (O_DIRECTORY): an errno value when it cannot be.
  [[nodiscard]] static std::expected<UserFileFolder, int> open(const std::filesystem::path& folder);
  // The same for a folder whose path a check has resolved (so no link is in it): a link now at its
  // last component, the folder swapped for one since the check, is refused (ELOOP), not followed.
  [[nodiscard]] static std::expected<UserFileFolder, int> open_resolved(
      const std::filesystem::path& folder);
  // What the name holds now, without following a link: nothing, a regular file, or anything else
  // (a link, even one that names nothing, a folder, a device). A name that cannot be looked at
  // counts as something else.
  enum class Entry { nothing, regular_file, other };
  [[nodiscard]] Entry entry(const std::string& name) const;

  // The name created for writing only with mode 0600, failing when anything at all is there
  // (O_CREAT | O_EXCL | O_NOFOLLOW): the descriptor, or an errno value.
  [[nodiscard]] vk::base::FdOrErrno create_new(const std::string& name) const;
  // A new temporary ".vktmp-" and 16 hexadecimal digits, created the same way: its name and
  // descriptor, or an errno value.
  [[nodiscard]] std::expected<std::pair<std::string, vk::base::UniqueFd>, int> create_temporary()
      const;

  // Gives the file `from` of this folder the name `to`: never over anything that is there
  // (EEXIST). 0 or an errno value.
  [[nodiscard]] int move_to_new_name(const std::string& from, const std::string& to) const;
  // The same, replacing a regular file of that name; anything else there (a link above all,
  // which rename would replace rather than follow) is left alone and answers EEXIST.
  [[nodiscard]] int move_over_file(const std::string& from, const std::string& to) const;
  // Removes the name (never what a link names). 0 or an errno value.
  int remove(const std::string& name) const;
  // Flushes the folder, so that a new name survives a crash. 0 or an errno value.
  [[nodiscard]] int sync() const;

  [[nodiscard]] int fd() const { return fd_.get(); }

 private:
  explicit UserFileFolder(vk::base::UniqueFd fd) : fd_(std::move(fd)) {}
  vk::base::UniqueFd fd_;
};

}  // namespace vk::app
