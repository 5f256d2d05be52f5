// The embedded interface: a table of the built files, sorted by path, produced at build time by
// vk-asset-pack (cmake/VkAssets.cmake), and the rules by which the app scheme answers a request.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vk::app {

struct Asset {
  std::string_view path;        // relative, without the leading "/": "index.html", "assets/a.js"
  std::string_view media_type;  // the Content-Type to answer with
  std::span<const unsigned char> bytes;
  std::array<std::uint8_t, 32> sha256;
  std::string_view inline_script_hashes;  // pages only: "'sha256-…' …", sorted
};

// Provided by the generated table that the executable links.
std::span<const Asset> embedded_assets();
// Hash sources of every script file of the interface, sorted, joined by blanks.
std::string_view script_file_hashes();
// True when the embedded interface was built with the crypto wallets page switched on. Only such
// a program offers the page a camera (for reading a wallet's QR codes); every other build keeps
// media streams off and the video devices outside its sandbox.
bool embedded_interface_has_crypto_wallets();

// The scheme under which the interface is served, and its origin.
inline constexpr std::string_view kAppScheme = "vornakite";
inline constexpr std::string_view kAppOrigin = "vornakite://localhost";
inline constexpr std::string_view kPreviewScheme = "vornakite-preview";

// The content security policy as configured, directives joined by "; ".
std::string configured_policy();
// The policy sent with one page: script-src extended by the script-file hashes and the page's
// inline-script hashes.
std::string page_policy(const Asset& page, std::string_view script_hashes);

// The policy of every app-scheme answer that is not one of the interface's pages: opened as a
// page of its own, it can run no script.
inline constexpr std::string_view kNonPagePolicy = "default-src 'none'; style-src 'unsafe-inline'";

struct AssetAnswer {
  const Asset* asset = nullptr;       // never null when the table has an index.html
  std::optional<std::string> policy;  // the page policy for pages, kNonPagePolicy otherwise
};

// Looks up `path_and_query` (everything after the origin, e.g. "/setup?x=1") in `table`. A path
// that names nothing answers with the start page.
// `script_hashes` are the table's script-file hash sources (script_file_hashes()).
AssetAnswer resolve_asset(std::span<const Asset> table, std::string_view script_hashes,
                          std::string_view path_and_query);

// The navigation filter of the web view's frames: only the app origin and the preview origin.
bool allow_navigation(std::string_view url);
// The filter of the page itself (the top frame): only the app origin. Anything else, a mail link
// or the preview origin included, would replace the program's interface.
bool allow_page_navigation(std::string_view url);

// True for the media types the engine renders as a page that can run script.
bool is_html_media_type(std::string_view media_type);

}  // namespace vk::app
