// Build tool: packs a folder of built interface files into an assembler file (.incbin of every
// file) and a C++ table sorted by path, with media type, size, SHA-256 and the content security
// policy hash sources of script files and of each page's inline scripts.
//
//   vk-asset-pack <folder> <out.S> <out.cpp> [crypto-wallets]
//
// "crypto-wallets" marks an interface built with the crypto wallets page switched on; the table
// says so (embedded_interface_has_crypto_wallets), and the program turns the camera on for it.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::array<unsigned char, 32> sha256(const std::string& data) {
  std::array<unsigned char, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
  return digest;
}

std::string hash_source(const std::string& data) {
  auto digest = sha256(data);
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest.data(), static_cast<int>(digest.size()));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string media_type(const fs::path& path) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".wasm", "application/wasm"},
  };
  auto it = types.find(lower(path.extension().string()));
  return it == types.end() ? "application/octet-stream" : it->second;
}

// Hash sources of the inline scripts of one page (scripts without a src attribute), sorted and
// unique, joined by single blanks.
std::string inline_script_hashes(const std::string& html) {
  const std::string low = lower(html);
  std::set<std::string> sources;
  std::size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    const std::size_t after_name = pos + 7;
    if (after_name < low.size() && !std::isspace(static_cast<unsigned char>(low[after_name])) &&
        low[after_name] != '>') {
      pos = after_name;
      continue;
    }
    const std::size_t tag_end = low.find('>', after_name);
    if (tag_end == std::string::npos) break;
    const std::string attributes = low.substr(after_name, tag_end - after_name);
    const std::size_t close = low.find("</script", tag_end + 1);
    if (close == std::string::npos) break;
    bool has_src = false;
    for (std::size_t a = attributes.find("src"); a != std::string::npos;
         a = attributes.find("src", a + 1)) {
      const bool starts = a == 0 || std::isspace(static_cast<unsigned char>(attributes[a - 1]));
      std::size_t b = a + 3;
      while (b < attributes.size() && std::isspace(static_cast<unsigned char>(attributes[b]))) ++b;
      if (starts && b < attributes.size() && attributes[b] == '=') has_src = true;
    }
    if (!has_src) sources.insert(hash_source(html.substr(tag_end + 1, close - tag_end - 1)));
    pos = close + 8;
  }
  std::string out;
  for (const auto& source : sources) {
    if (!out.empty()) out += ' ';
    out += source;
  }
  return out;
}

std::string cpp_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  const bool crypto_wallets = argc == 5 && std::string(argv[4]) == "crypto-wallets";
  if (argc != 4 && !crypto_wallets) {
    std::cerr << "usage: vk-asset-pack <folder> <out.S> <out.cpp> [crypto-wallets]\n";
    return 2;
  }
  const fs::path root = fs::absolute(argv[1]);
  std::vector<std::pair<std::string, fs::path>> files;  // table path (no leading "/"), file
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    files.emplace_back(fs::relative(entry.path(), root).generic_string(), entry.path());
  }
  std::sort(files.begin(), files.end());
  if (files.empty() ||
      !std::binary_search(files.begin(), files.end(),
                          std::make_pair(std::string("index.html"), fs::path()),
                          [](const auto& a, const auto& b) { return a.first < b.first; })) {
    std::cerr << "vk-asset-pack: " << root << " has no index.html\n";
    return 1;
  }

  std::ofstream asm_out(argv[2]);
  std::ofstream cpp_out(argv[3]);
  asm_out << "/* Generated by vk-asset-pack. */\n\t.section .rodata\n";
  cpp_out << "// Generated by vk-asset-pack from the built interface files.\n"
          << "#include \"vk/app/assets.hpp\"\n\n";
  std::set<std::string> script_hashes;
  std::ostringstream rows;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& [name, path] = files[i];
    std::string escaped;
    for (char c : path.string()) {
      if (c == '"' || c == '\\') escaped += '\\';
      escaped += c;
    }
    asm_out << "\t.global vk_asset_" << i << "\n\t.type vk_asset_" << i << ", @object\n"
            << "\t.balign 16\nvk_asset_" << i << ":\n\t.incbin \"" << escaped << "\"\n"
            << "\t.byte 0\n";
    cpp_out << "extern \"C\" const unsigned char vk_asset_" << i << "[];\n";
    const std::string data = read_all(path);
    const std::string type = media_type(path);
    std::string inline_hashes;
    if (type.starts_with("text/html")) inline_hashes = inline_script_hashes(data);
    if (type.starts_with("text/javascript")) script_hashes.insert(hash_source(data));
    const auto digest = sha256(data);
    rows << "    {" << cpp_string(name) << ", " << cpp_string(type) << ", {vk_asset_" << i << ", "
         << data.size() << "u}, {";
    for (std::size_t b = 0; b < digest.size(); ++b) {
      rows << (b ? "," : "") << static_cast<unsigned>(digest[b]);
    }
    rows << "}, " << cpp_string(inline_hashes) << "},\n";
  }
  asm_out << "\t.section .note.GNU-stack,\"\",@progbits\n";
  std::string joined;
  for (const auto& source : script_hashes) {
    if (!joined.empty()) joined += ' ';
    joined += source;
  }
  cpp_out << "\nnamespace vk::app {\n\nnamespace {\n\nconst Asset kAssets[] = {\n"
          << rows.str() << "};\n\n}  // namespace\n\n"
          << "std::span<const Asset> embedded_assets() { return kAssets; }\n\n"
          << "std::string_view script_file_hashes() { return " << cpp_string(joined)
          << "; }\n\n"
          << "bool embedded_interface_has_crypto_wallets() { return "
          << (crypto_wallets ? "true" : "false") << "; }\n\n}  // namespace vk::app\n";
  return asm_out && cpp_out ? 0 : 1;
}
