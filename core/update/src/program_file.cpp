#include "vk/update/program_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <random>

namespace vk::update {
namespace {

std::string error_text(int error) {
  return std::strerror(error);
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// A new file beside the program, created exclusively (never an existing file or link).
int create_temporary(const std::string& folder, std::string& path) {
  std::random_device random;
  for (int attempt = 0; attempt < 32; ++attempt) {
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = folder + "/.vornakite-update.";
    for (int i = 0; i < 12; ++i) name += kChars[random() % 36];
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      path = std::move(name);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

// A copy of the old program that keeps its mode, written through a temporary of its own.
bool copy_file(const std::string& from, const std::string& to, const std::string& folder) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st {};
  std::string temp;
  const int out = fstat(in, &st) == 0 ? create_temporary(folder, temp) : -1;
  bool ok = out >= 0;
  std::array<std::uint8_t, 65536> buffer{};
  while (ok) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    ok = write_all(out, std::span(buffer.data(), static_cast<std::size_t>(n)));
  }
  ok = ok && fchmod(out, st.st_mode & 07777) == 0 && fsync(out) == 0;
  if (out >= 0) ::close(out);
  ::close(in);
  ok = ok && ::rename(temp.c_str(), to.c_str()) == 0;
  if (!ok && !temp.empty()) ::unlink(temp.c_str());
  return ok;
}

void sync_folder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)fsync(fd);
    ::close(fd);
  }
}

}  // namespace

std::string parent_folder(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return path.size() > 1 ? "/" : std::string();
  return path.substr(0, slash);
}

std::string backup_path_for(const std::string& program) {
  const auto slash = program.rfind('/');
  const auto name_start = slash == std::string::npos ? 0 : slash + 1;
  const auto dot = program.rfind('.');
  if (dot == std::string::npos || dot <= name_start) return program + ".vorher-update";
  return program.substr(0, dot) + ".vorher-update";
}

std::expected<void, ReplaceFailure> replace_program_file(const std::string& program,
                                                         std::span<const std::uint8_t> bytes) {
  const std::string folder = parent_folder(program);
  if (folder.empty()) return std::unexpected(ReplaceFailure{ReplaceStep::Write, "no folder"});
  std::string temp;
  const int fd = create_temporary(folder, temp);
  if (fd < 0) return std::unexpected(ReplaceFailure{ReplaceStep::Write, error_text(errno)});
  const auto fail = [&](ReplaceStep step, int error) {
    ::unlink(temp.c_str());
    return std::unexpected(ReplaceFailure{step, error_text(error)});
  };
  if (!write_all(fd, bytes) || fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    return fail(ReplaceStep::Write, error);
  }
  if (fchmod(fd, 0755) != 0) {
    const int error = errno;
    ::close(fd);
    return fail(ReplaceStep::MarkExecutable, error);
  }
  ::close(fd);
  const std::string backup = backup_path_for(program);
  ::unlink(backup.c_str());
  if (::link(program.c_str(), backup.c_str()) != 0 && !copy_file(program, backup, folder)) {
    return fail(ReplaceStep::Backup, errno);
  }
  if (::rename(temp.c_str(), program.c_str()) != 0) return fail(ReplaceStep::MoveIn, errno);
  sync_folder(folder);
  return {};
}

bool elf_header_matches(std::span<const std::uint8_t> program_head,
                        std::span<const std::uint8_t> bytes) {
  if (program_head.size() < 20 || bytes.size() < 20) return false;
  static constexpr std::uint8_t kMagic[4] = {0x7F, 'E', 'L', 'F'};
  if (!std::equal(kMagic, kMagic + 4, program_head.begin())) return false;
  if (!std::equal(program_head.begin(), program_head.begin() + 8, bytes.begin())) return false;
  return program_head[18] == bytes[18] && program_head[19] == bytes[19];
}

}  // namespace vk::update
