// The snapshot builder over any table the metadata reader accepts: it either refuses the table or
// builds a picture with one record per entry reached, and it always ends, whatever the ids and
// parent links say.
#include <cstddef>
#include <cstdint>
#include <span>

#include "hidden_vault/hidden_vault_commands.hpp"
#include "vk/hidden_vault/volume_data.hpp"
#include "vk/hidden_vault/volume_fs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace hv = vk::hidden_vault;
  auto volume = hv::decode_volume_data(std::span<const std::uint8_t>(data, size));
  if (!volume) return 0;
  hv::OpenContainer c;
  c.volume = std::move(*volume);
  const bool tree = static_cast<bool>(hv::check_vault_tree(*c.volume));
  auto snapshot = vk::app::build_hidden_vault_snapshot(c, "outer");
  if (!tree && snapshot) __builtin_trap();
  if (!snapshot) return 0;
  if (snapshot->entry_count > c.volume->file_table.size()) __builtin_trap();
  if (!snapshot->directories.contains("/")) __builtin_trap();
  return 0;
}
