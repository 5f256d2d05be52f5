/*
 * Helpers for tests that run other programs: they find an executable, end a child process and read
 * back a text file.
 */
#include "vk/test/child_process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace vk::test {

std::string find_program_on_path(const std::string& name, const std::string& fallback_dirs) {
  std::string dirs;
  if (const char* path = std::getenv("PATH")) dirs = path;
  // Fallback directories come last, so a match on PATH wins.
  dirs += ":" + fallback_dirs;
  std::stringstream stream(dirs);
  std::string dir;
  while (std::getline(stream, dir, ':')) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Resets the caller's pid to -1, which makes a second call harmless.
void stop_child(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int status = 0;
  // Zero means the child still runs. After about three seconds it is killed, and the blocking wait
  // reaps it.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid = -1;
}

std::string read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace vk::test
