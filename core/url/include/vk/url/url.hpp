// The program's one reader of web addresses: the basic URL parser and serializer of the WHATWG URL
// Standard, with its host parser (domains through UTS #46, IPv4 in every legacy form, IPv6, opaque
// hosts). Every component that reads a web address goes through here, so two parts of the program
// never disagree on what an address means.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::url {

enum class UrlErrorKind {
  InvalidUtf8,    // the input is not well-formed UTF-8
  MissingScheme,  // a relative reference without a base address
  InvalidCredentials,
  InvalidHost,  // empty, forbidden code points, bad IPv4/IPv6, IDNA failure
  InvalidPort,
};

struct UrlError {
  UrlErrorKind kind = UrlErrorKind::InvalidHost;
  std::string message;
};

enum class HostKind {
  Domain,  // ASCII lower case after IDNA
  Ipv4,
  Ipv6,    // serialized inside square brackets
  Opaque,  // the host of a non-special scheme, percent-encoded
  Empty,   // the empty host (file URLs, "sc://")
};

class Url {
 public:
  // Record access.
  [[nodiscard]] const std::string& scheme() const noexcept { return scheme_; }
  [[nodiscard]] bool is_special() const noexcept;
  [[nodiscard]] bool has_host() const noexcept { return host_.has_value(); }
  [[nodiscard]] HostKind host_kind() const noexcept { return host_kind_; }
  [[nodiscard]] std::optional<std::uint16_t> port_number() const noexcept { return port_; }
  [[nodiscard]] bool has_opaque_path() const noexcept { return opaque_path_; }
  [[nodiscard]] const std::vector<std::string>& path_segments() const noexcept { return path_; }
  [[nodiscard]] const std::optional<std::string>& query() const noexcept { return query_; }
  [[nodiscard]] const std::optional<std::string>& fragment() const noexcept { return fragment_; }

  // The serializations of the Standard's URL interface, attribute by attribute.
  [[nodiscard]] std::string href() const;
  [[nodiscard]] std::string protocol() const { return scheme_ + ":"; }
  [[nodiscard]] const std::string& username() const noexcept { return username_; }
  [[nodiscard]] const std::string& password() const noexcept { return password_; }
  [[nodiscard]] std::string host() const;      // host with ":port" when there is a port
  [[nodiscard]] std::string hostname() const;  // host alone; empty when there is none
  [[nodiscard]] std::string port() const;
  [[nodiscard]] std::string pathname() const;
  [[nodiscard]] std::string search() const;
  [[nodiscard]] std::string hash() const;

  friend bool operator==(const Url&, const Url&) = default;

 private:
  friend class Parser;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;  // serialized host
  HostKind host_kind_ = HostKind::Empty;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::vector<std::string> path_;  // one item holding the whole path when opaque
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Parses `input` (UTF-8) against an optional base address.
[[nodiscard]] std::expected<Url, UrlError> parse_url(std::string_view input,
                                                     const Url* base = nullptr);

// The Standard's "domain to ASCII" with beStrict false: UTS #46 non-transitional processing with
// CheckBidi and CheckJoiners, hyphen and DNS length checks off; an empty result or a forbidden
// domain code point is a failure.
[[nodiscard]] std::expected<std::string, UrlError> domain_to_ascii(std::string_view domain);

}  // namespace vk::url
