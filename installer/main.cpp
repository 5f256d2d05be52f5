// vornakite-update-installer: the privileged half of an update, started through pkexec when the
// user may not write the program's folder. It replaces exactly one file, the program file of the
// installation it belongs to (fixed when it was built), and believes nothing it is given: it
// reads the release manifest and the new program from standard input, hashes the bytes itself,
// checks the executable header against the installed program, and requires a version newer than
// the one recorded in the installed program file with one release signature under the keys built
// into it. Exit status 0 means installed.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "program_version.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/stegoseal/pinned_keys.hpp"
#include "vk/update/build_config.hpp"
#include "vk/update/installer_input.hpp"
#include "vk/update/program_file.hpp"
#include "vk/update/release.hpp"
#include "vk/update/versions.hpp"

#ifndef VORNAKITE_INSTALLED_PROGRAM
#error "the installed program's path is build configuration"
#endif

namespace {

constexpr int kRefused = 3;
constexpr int kFailed = 4;

int refuse(const char* why) {
  std::fprintf(stderr, "vornakite-update-installer: %s\n", why);
  return kRefused;
}

bool read_input(std::vector<std::uint8_t>& out) {
  const std::size_t cap = vk::update::kInstallerMagic.size() + 4 +
                          vk::update::kInstallerManifestCap + vk::update::kInstallerProgramCap;
  std::array<std::uint8_t, 1 << 16> buffer{};
  for (;;) {
    const ssize_t n = read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (out.size() + static_cast<std::size_t>(n) > cap) return false;
    out.insert(out.end(), buffer.begin(), buffer.begin() + n);
  }
}

#if defined(VORNAKITE_TEST_HOOKS)
// Test builds stop here when asked, so that a test can kill the installer at a known point.
void stop_for_test_at(const char* point) {
  const char* at = std::getenv("VORNAKITE_TEST_INSTALLER_STOP_AT");
  if (at != nullptr && std::string_view(at) == point) raise(SIGSTOP);
}
#else
void stop_for_test_at(const char*) {}
#endif

}  // namespace

int main() {
  std::string program = VORNAKITE_INSTALLED_PROGRAM;
#if defined(VORNAKITE_TEST_HOOKS)
  // Test builds install into a temporary folder; a shipped installer has no such switch.
  if (const char* test_program = std::getenv("VORNAKITE_TEST_INSTALL_PROGRAM")) {
    program = test_program;
  }
#endif
  std::vector<std::uint8_t> input;
  if (!read_input(input)) return refuse("the input could not be read or is too long");
  const auto parsed = vk::update::read_installer_input(input);
  if (!parsed) return refuse("the input is malformed");

  std::array<std::uint8_t, 20> head{};
  const int fd = open(program.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return refuse("the installed program cannot be read");
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = read(fd, head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // "Newer" means newer than the program being replaced, as that file itself says: this
  // installer's own build may be older than what an earlier update installed.
  const std::optional<std::string> installed = vk::installer::read_program_version(fd);
  close(fd);
  if (got < head.size() || !vk::update::elf_header_matches(head, parsed->program)) {
    return refuse("the new program is not an executable for this machine");
  }
  if (!installed || !vk::update::parse_release_version(*installed)) {
    return refuse("the installed program's version cannot be read");
  }
  const std::string hash_hex =
      vk::stegoseal::lower_hex(vk::crypto::blake3_hash(parsed->program));
  if (!vk::update::verify_release_proof_text(parsed->manifest, vk::update::platform_text(),
                                             hash_hex, vk::update::load_release_keys(),
                                             *installed)) {
    return refuse("the release is not newer than the installed program or not signed for it");
  }
  stop_for_test_at("replace");
  if (auto replaced = vk::update::replace_program_file(program, parsed->program); !replaced) {
    std::fprintf(stderr, "vornakite-update-installer: %s\n", replaced.error().text.c_str());
    return kFailed;
  }
  stop_for_test_at("replaced");
  return 0;
}
