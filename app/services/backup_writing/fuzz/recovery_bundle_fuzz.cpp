// Backup file bytes from disk and bundle texts from the page: the recovery bundle file reader,
// the bundle unwrap that every backup reader shares, and the base64 form of a bundle.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "services/rescue_entries/rescue_slots.hpp"
#include "services/recovery/recovery.hpp"
#include "services/backup_writing/recovery_bundle_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vk::app;
  const std::span<const std::uint8_t> bytes(data, size);

  if (auto file = read_recovery_bundle_file(bytes)) {
    if (file->bundle.size() > kRecoveryBundleMaxSection) __builtin_trap();
    const std::size_t extra = file->extra ? file->extra->size() + 4 : 0;
    if (kRecoveryBundleHeader + file->bundle.size() + extra != size) __builtin_trap();
    if (!file->extra) {
      // The writer's form is the only flag-0 form: reading and writing again gives the input.
      const auto again = write_recovery_bundle_file(file->bundle);
      if (again.size() != size || !std::equal(again.begin(), again.end(), data)) __builtin_trap();
    }
  }
  if (auto bundle = unwrap_recovery_bundle(bytes)) {
    if (bundle->size() < 110 || (*bundle)[0] != 1) __builtin_trap();
  } else {
    const auto& text = bundle.error().text();
    if (text != "RECOVERY_BUNDLE_INVALID" && text != "BACKUP_BUNDLE_INVALID") __builtin_trap();
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto decoded = decode_backup_bundle_base64(text)) {
    if (decoded->empty() || decoded->size() > 8388608) __builtin_trap();
  }
  return 0;
}
