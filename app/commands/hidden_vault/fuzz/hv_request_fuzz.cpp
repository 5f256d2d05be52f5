// Texts and requests the hidden-vault commands take from the page: vault paths, host path texts,
// container sizes, camouflage kinds, container file names and the two request records.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "hidden_vault/hidden_vault_commands.hpp"
#include "services/container_session/container_session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vk::app;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto path = normalize_vault_path(text)) {
    const std::string& p = *path;
    if (p.empty() || p.front() != '/') __builtin_trap();
    if (p.size() > 1 + kMaxVaultPathBytes) __builtin_trap();
    if (p.find("//") != std::string::npos || p.find("..") != std::string::npos) __builtin_trap();
    if (p.find('\\') != std::string::npos || p.find('\0') != std::string::npos) __builtin_trap();
    if (p.size() > 1 && p.back() == '/') __builtin_trap();
  }
  if (validate_path_argument(text)) {
    if (text.size() > kMaxHostPathBytes || text.find('\0') != std::string_view::npos) {
      __builtin_trap();
    }
  }
  std::uint64_t custom = 0;
  if (size >= 8) std::memcpy(&custom, data, 8);
  const std::uint64_t requested = parse_container_size(text, custom);
  // Presets, plain numbers and custom sizes are at least 1 MiB; only "0mb" or "0gb" ask for none.
  if (requested != 0 && requested < 1048576) __builtin_trap();
  const auto kind = parse_camouflage_kind(text);
  if (static_cast<unsigned>(kind) > 4) __builtin_trap();
  (void)container_file_size(requested, kind);
  const auto [outer, hidden] = split_decoy_volume_sizes(custom, size);
  if (outer > custom || hidden > custom || outer + hidden > custom) __builtin_trap();
  if (auto name = check_container_filename(text)) {
    if (name->empty() || name->size() > 255) __builtin_trap();
    if (name->find_first_of(std::string_view("/\\:\0", 4)) != std::string::npos) __builtin_trap();
    const std::string composed = compose_container_file_name(*name, kind);
    if (!composed.ends_with("." + std::string(camouflage_extension(kind)))) __builtin_trap();
  }
  (void)trim_unicode_space(text);
  (void)unicode_lower(text);

  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_discarded()) {
    (void)decode_open_hidden_vault_request(json);
    (void)decode_create_container_request(json);
  }
  return 0;
}
