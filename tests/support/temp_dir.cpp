/*
 * Gives tests a temporary folder that lasts as long as its TempDir object, and helpers that read
 * and write whole files and turn bytes into hex and back. The helpers report failure by throwing,
 * while the removal of the folder ignores errors.
 */
#include "vk/test/temp_dir.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include <stdlib.h>

namespace vk::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vk-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so the string must be writable and holds the real
  // folder name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Tests may leave read-only folders behind; make them writable so removal succeeds.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // The iterator opens a folder only when it is advanced, so the rights added here take effect
    // before it descends.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
  }
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Spaces and newlines are skipped and both letter cases accepted: "0A ff" gives the bytes 10 and
// 255. Other characters throw.
std::vector<std::uint8_t> from_hex(const std::string& hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex");
  };
  std::vector<std::uint8_t> out;
  std::string clean;
  for (char c : hex)
    if (c != ' ' && c != '\n') clean.push_back(c);
  // Counted after the blanks are gone, so "a b" is one valid byte, 0xab. An even count also keeps
  // clean[i + 1] in range.
  if (clean.size() % 2 != 0) throw std::invalid_argument("odd hex length");
  for (std::size_t i = 0; i < clean.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(nibble(clean[i]) << 4 | nibble(clean[i + 1])));
  return out;
}

std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    // High half first: 175 is 10 * 16 + 15 and becomes "af".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::filesystem::path source_dir() { return VK_TEST_SOURCE_DIR; }

}  // namespace vk::test
