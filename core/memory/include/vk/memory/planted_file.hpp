// Whether a file this process is about to load or start could have been put there by someone
// else. Anything loaded into the program, or handed what the program holds, must pass.
#pragma once

#include <string>

namespace vk::memory {

enum class PlantedFileUse {
  Loaded,   // read or mapped in, e.g. a module
  Started,  // run as a program, so its owner must be able to run it
};

// True when the file at the absolute `path` is a regular file (not a link), owned by root or this
// user, writable by nobody else, and under folders that are all root's or this user's and that
// nobody else may write to (sticky folders aside): nobody but root and this user could have placed
// it or could replace it. The folders are those of the path's text; links and ".." on the way are
// not resolved.
[[nodiscard]] bool nobody_else_could_plant(const std::string& path, PlantedFileUse use);

// The same check, answering the file itself: a read-only, close-on-exec descriptor of exactly the
// file that passed (to start with fexecve or load through /proc/self/fd), so that a file swapped
// in after the check is never the one used. -1 when the file does not pass.
[[nodiscard]] int open_unplanted(const std::string& path, PlantedFileUse use);

}  // namespace vk::memory
