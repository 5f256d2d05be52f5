/*
 * Builds media test inputs in two ways: shell commands write files into one shared temporary
 * folder, and small helpers assemble EBML and RIFF bytes in memory. In EBML a size stands before
 * its body, so elements are built from the inside out: children are joined first, then wrapped by
 * the parent. Fixture files are cached by name for the life of the process.
 */
#include "media_fixtures.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "vk/test/temp_dir.hpp"

namespace vk::media::test {

const std::filesystem::path& fixture_dir() {
  static vk::test::TempDir dir;
  return dir.path();
}

// Gives -1 when the shell did not exit normally, for example when a signal ended it, so callers
// test for 0.
int run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string run_output(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
  if (!pipe) throw std::runtime_error("popen failed");
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe.get())) > 0) out.append(buf, n);
  return out;
}

// The file name alone is the cache key: a second call with the same name and another command
// returns the first file.
std::filesystem::path make_fixture(const std::string& name, const std::string& command) {
  const auto path = fixture_dir() / name;
  if (std::filesystem::exists(path)) return path;
  std::string cmd = command;
  const std::string quoted = "'" + path.string() + "'";
  // Each search starts again at the front, so the path itself must not contain {out}, or the loop
  // would not end.
  for (std::size_t at; (at = cmd.find("{out}")) != std::string::npos;) cmd.replace(at, 5, quoted);
  if (run(cmd + " >/dev/null 2>&1") != 0 || !std::filesystem::exists(path)) {
    throw std::runtime_error("fixture command failed: " + cmd);
  }
  return path;
}

Bytes read_bytes(const std::filesystem::path& path) {
  return vk::test::read_file(path);
}
void write_bytes(const std::filesystem::path& path, const Bytes& bytes) {
  vk::test::write_file(path, bytes);
}

namespace {
// IDs already carry their length marker bits, so the value alone gives the width: 0xAE takes one
// byte, 0x4286 two.
void put_id(Bytes& out, std::uint32_t id) {
  int width = id > 0xFFFFFF ? 4 : id > 0xFFFF ? 3 : id > 0xFF ? 2 : 1;
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(id >> (8 * i)));
}
}  // namespace

Bytes el(std::uint32_t id, const Bytes& body) {
  Bytes out;
  put_id(out, id);
  // 127 is left out because its one-byte form, 0xFF, means unknown size. A 5-byte body gives 0x85;
  // a 200-byte body gives 0x01, six zero bytes and 0xC8.
  if (body.size() < 127) {
    out.push_back(static_cast<std::uint8_t>(0x80 | body.size()));
  } else {
    out.push_back(0x01);
    for (int i = 6; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(body.size() >> (8 * i)));
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes el_unknown(std::uint32_t id, const Bytes& body) {
  Bytes out;
  put_id(out, id);
  out.push_back(0xFF);  // one-byte unknown size
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes uint_el(std::uint32_t id, std::uint64_t value) {
  Bytes body;
  // Zero still takes one byte. The limit of 8 is tested first, since shifting by 64 bits is
  // undefined.
  int width = 1;
  while (width < 8 && (value >> (8 * width)) != 0) ++width;
  for (int i = width - 1; i >= 0; --i) body.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  return el(id, body);
}

Bytes str_el(std::uint32_t id, std::string_view text) {
  return el(id, Bytes(text.begin(), text.end()));
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes ebml_header(std::string_view doc_type) {
  return el(0x1A45DFA3,
            cat({uint_el(0x4286, 1), uint_el(0x42F7, 1), uint_el(0x42F2, 4), uint_el(0x42F3, 8),
                 str_el(0x4282, doc_type), uint_el(0x4287, 4), uint_el(0x4285, 2)}));
}

Bytes track_entry(std::uint64_t number, std::uint64_t type, std::string_view codec) {
  return el(0xAE, cat({uint_el(0xD7, number), uint_el(0x73C5, number), uint_el(0x83, type),
                       str_el(0x86, codec)}));
}

// The track number must fit a one-byte EBML number, so 1 to 126. Then come a 16-bit relative time
// of 0 and the keyframe flag.
Bytes simple_block(std::uint64_t track, std::uint8_t payload) {
  return el(0xA3, {static_cast<std::uint8_t>(0x80 | track), 0x00, 0x00, 0x80, payload});
}

Bytes wav_file(std::uint16_t format, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
               const Bytes& data) {
  Bytes out;
  auto tag = [&](const char* t) { out.insert(out.end(), t, t + 4); };
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto u16 = [&](std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  const std::uint32_t align = channels * (bits / 8);
  tag("RIFF");
  // The RIFF size leaves out its own 8-byte head: 4 for WAVE, 24 for the format chunk and 8 for
  // the data head make 36.
  u32(static_cast<std::uint32_t>(36 + data.size()));
  tag("WAVE");
  tag("fmt ");
  u32(16);
  u16(format);
  u16(channels);
  u32(rate);
  u32(rate * align);
  u16(align);
  u16(bits);
  tag("data");
  u32(static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

}  // namespace vk::media::test
