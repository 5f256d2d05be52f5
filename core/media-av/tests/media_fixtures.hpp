// Media fixtures made at test time with the system's tools (ffmpeg, sox), and a small EBML and
// RIFF builder for hand-made files that show one structural case each.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace vk::media::test {

using Bytes = std::vector<std::uint8_t>;

// One temporary folder per test process; removed at exit.
const std::filesystem::path& fixture_dir();
// Runs a shell command; its exit status.
int run(const std::string& command);
// Runs a shell command and returns its standard output.
std::string run_output(const std::string& command);
// Makes `name` in the fixture folder once with `command` ({out} stands for the file's path).
std::filesystem::path make_fixture(const std::string& name, const std::string& command);
Bytes read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, const Bytes& bytes);

// EBML: an element with its size in the shortest form, or with the unknown-size marker.
Bytes el(std::uint32_t id, const Bytes& body);
Bytes el_unknown(std::uint32_t id, const Bytes& body);
Bytes uint_el(std::uint32_t id, std::uint64_t value);
Bytes str_el(std::uint32_t id, std::string_view text);
Bytes cat(std::initializer_list<Bytes> parts);
Bytes ebml_header(std::string_view doc_type);
Bytes track_entry(std::uint64_t number, std::uint64_t type, std::string_view codec);
Bytes simple_block(std::uint64_t track, std::uint8_t payload);

// A PCM WAVE file (format 1, or 3 for float) with the given sample bytes.
Bytes wav_file(std::uint16_t format, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
               const Bytes& data);

}  // namespace vk::media::test
