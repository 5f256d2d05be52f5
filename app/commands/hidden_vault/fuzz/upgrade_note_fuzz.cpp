// The strike note's reader on arbitrary bytes: whatever it accepts is written back in the compact
// form, and that text reads back as the same note.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "hidden_vault/container_upgrade.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vk::app;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto note = parse_upgrade_note(text);
  if (!note) return 0;
  if (size > kMaxUpgradeNoteBytes) __builtin_trap();
  const std::string written = serialize_upgrade_note(*note);
  auto again = parse_upgrade_note(written);
  if (written.size() <= kMaxUpgradeNoteBytes && (!again || *again != *note)) __builtin_trap();
  return 0;
}
