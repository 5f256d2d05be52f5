// Volume paths: canonical form is idempotent, starts with "/", holds no empty, "." or ".."
// component, and its parent and name put together give it back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vk/hidden_vault/volume_fs.hpp"

using namespace vk::hidden_vault;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string c = canonical_volume_path(text);
  if (c.empty() || c[0] != '/') __builtin_trap();
  if (canonical_volume_path(c) != c) __builtin_trap();
  if (c != "/" &&
      (c.back() == '/' || c.find("//") != std::string::npos || c.find("/./") != std::string::npos ||
       c.find("/../") != std::string::npos || c.ends_with("/.") || c.ends_with("/..")))
    __builtin_trap();
  const std::string parent = vault_parent_path(c);
  const std::string name = vault_path_file_name(c);
  if (c == "/") {
    if (parent != "/" || name != "/") __builtin_trap();
  } else if ((parent == "/" ? "/" + name : parent + "/" + name) != c) {
    __builtin_trap();
  }
  return 0;
}
