// The host parser: domains, IPv4 and IPv6 addresses, opaque hosts.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "vk/url/url.hpp"

namespace vk::url {

struct ParsedHost {
  std::string serialized;
  HostKind kind = HostKind::Domain;
};

// `input` is UTF-8; `is_opaque` is true for the hosts of non-special schemes.
[[nodiscard]] std::expected<ParsedHost, UrlError> parse_host(std::string_view input,
                                                             bool is_opaque);

}  // namespace vk::url
