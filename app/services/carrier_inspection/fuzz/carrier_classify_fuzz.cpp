// The carrier classifier on arbitrary file contents, named once as a picture and once as audio:
// it must answer (never fail, the seed being there) and never read out of bounds, whatever the
// header claims.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "services/carrier_inspection/carrier_inspection.hpp"

namespace {

namespace fs = std::filesystem;
using vk::memory::SecureBytes;

struct Workspace {
  fs::path dir;
  Workspace() {
    std::string pattern = (fs::temp_directory_path() / "vk-classify-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) __builtin_trap();
    dir = pattern;
    vk::app::CarrierKeySource keys;
    keys.hardware_seed = []() -> std::expected<SecureBytes, vk::app::AppError> {
      return SecureBytes(32, 0x5a);
    };
    keys.position_keys = []() -> std::optional<std::vector<SecureBytes>> {
      return std::vector<SecureBytes>{SecureBytes(32, 0x3c)};
    };
    vk::app::install_carrier_key_source(std::move(keys));
  }
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void classify_as(const fs::path& path, const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const auto kind = vk::app::classify_carrier_file(path);
  if (!kind) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Workspace workspace;
  classify_as(workspace.dir / "carrier.png", data, size);
  classify_as(workspace.dir / "carrier.wav", data, size);
  return 0;
}
