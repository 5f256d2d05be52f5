#include "vk/walletnet/test_config.hpp"

#if defined(VORNAKITE_TEST_HOOKS)

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "vk/codec/json.hpp"

namespace vk::walletnet::testing {

namespace json = vk::codec::json;

std::optional<std::string> test_net_config_path() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && *config == '/') return std::string(config) + "/vornakite-test/net.json";
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home == '/')
    return std::string(home) + "/.config/vornakite-test/net.json";
  return std::nullopt;
}

std::expected<TestNetConfig, std::string> parse_test_net_config(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected("test network configuration: " + value.error().display());
  TestNetConfig out;
  if (!value->is_object()) return std::unexpected("test network configuration: not an object");
  for (const auto& member : value->object) {
    const auto& v = member.value;
    if (member.key == "connect_to" || member.key == "server_public_keys_b64") {
      auto list = json::convert_field(v, json::FieldType::TextList);
      if (!list)
        return std::unexpected("test network configuration: " + member.key + ": " + list.error());
      (member.key == "connect_to" ? out.connect_to : out.server_public_keys_b64) =
          std::move(list->list);
    } else if (member.key == "ca_file") {
      if (!v.is_string()) return std::unexpected("test network configuration: ca_file: not a text");
      out.ca_file = v.string;
    } else if (member.key == "update_manifest_public_key_b64" || member.key == "release_se_keys" ||
               member.key == "release_hw_keys") {
      if (!v.is_string())
        return std::unexpected("test network configuration: " + member.key + ": not a text");
      (member.key == "release_se_keys"   ? out.release_se_keys
       : member.key == "release_hw_keys" ? out.release_hw_keys
                                         : out.update_manifest_public_key_b64) = v.string;
    } else if (member.key == "time_scale") {
      double scale = v.kind == json::Kind::Float      ? v.float_value
                     : v.kind == json::Kind::Unsigned ? static_cast<double>(v.unsigned_value)
                                                      : -1;
      if (!(scale > 0))
        return std::unexpected("test network configuration: time_scale: not a positive number");
      out.time_scale = scale;
    } else if (member.key == "chains") {
      if (!v.is_array()) return std::unexpected("test network configuration: chains: not a list");
      std::vector<TestChain> chains;
      for (const auto& item : v.array) {
        static constexpr json::FieldSpec kChainFields[] = {
            {"chain_id", json::FieldType::Count}, {"endpoints", json::FieldType::TextList}};
        auto fields = json::read_record(item, kChainFields, "a chain");
        if (!fields)
          return std::unexpected("test network configuration: chains: " + fields.error());
        chains.push_back(TestChain{(*fields)[0].count, std::move((*fields)[1].list)});
      }
      out.chains = std::move(chains);
    }
  }
  return out;
}

std::expected<std::optional<TestNetConfig>, std::string> read_test_net_config() {
  const auto path = test_net_config_path();
  if (!path) return std::optional<TestNetConfig>{};
  std::ifstream in(*path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return std::optional<TestNetConfig>{};
    return std::unexpected("test network configuration unreadable: " + *path);
  }
  std::ostringstream text;
  text << in.rdbuf();
  auto config = parse_test_net_config(text.str());
  if (!config) return std::unexpected(config.error());
  return std::optional<TestNetConfig>(std::move(*config));
}

}  // namespace vk::walletnet::testing

#endif
