#include "vk/walletlink/watch/import.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

namespace vk::walletlink {

namespace {

std::string hex_lower(ByteView b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (auto c : b) {
    s.push_back(kHex[c >> 4]);
    s.push_back(kHex[c & 15]);
  }
  return s;
}

// Full Unicode upper-casing (the root locale's rules) through ICU's C interface, which the
// fuzz build's libc++ can link as well as the normal build.
std::string upper(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t utf16_len = 0;
  u_strFromUTF8(nullptr, 0, &utf16_len, text.data(), static_cast<std::int32_t>(text.size()), &status);
  status = U_ZERO_ERROR;
  std::vector<UChar> utf16(static_cast<std::size_t>(utf16_len) + 1);
  u_strFromUTF8(utf16.data(), static_cast<std::int32_t>(utf16.size()), &utf16_len, text.data(),
                static_cast<std::int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return {};
  // Upper-casing can lengthen a text (ß becomes SS); ask for the size first.
  status = U_ZERO_ERROR;
  const std::int32_t upper_len = u_strToUpper(nullptr, 0, utf16.data(), utf16_len, "", &status);
  status = U_ZERO_ERROR;
  std::vector<UChar> up(static_cast<std::size_t>(upper_len) + 1);
  u_strToUpper(up.data(), static_cast<std::int32_t>(up.size()), utf16.data(), utf16_len, "", &status);
  if (U_FAILURE(status)) return {};
  std::int32_t out_len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &out_len, up.data(), upper_len, &status);
  status = U_ZERO_ERROR;
  std::string out(static_cast<std::size_t>(out_len), '\0');
  // No room for a terminator: ICU warns about that, which is not a failure.
  u_strToUTF8(out.data(), out_len, &out_len, up.data(), upper_len, &status);
  if (U_FAILURE(status)) return {};
  return out;
}

// Looks at names before notes, account by account, and stops at the first hit.
template <class Pred>
bool any_marker(std::span<const ImportedAccount> accounts, Pred pred) {
  for (const auto& a : accounts) {
    for (const auto* t : {&a.account.name, &a.account.note}) {
      if (*t && pred(upper(**t))) return true;
    }
  }
  return false;
}

ExportRefusal walletlink_refusal(const WalletLinkError& e) {
  return ExportRefusal{ExportRefusal::Kind::WalletLink, command_error_text(e), e};
}

}  // namespace

std::string leading_structure_bytes(ByteView message) {
  // Walks item heads from the front; the list ends after 8 bytes, at the end of the message, or
  // just before the first byte of string content.
  constexpr std::size_t kMax = 8;
  std::size_t pos = 0;
  std::size_t end = 0;
  while (pos < message.size() && pos < kMax) {
    const std::uint8_t initial = message[pos];
    const std::uint8_t major = initial >> 5;
    const std::uint8_t info = initial & 0x1f;
    std::size_t width = 0;
    if (info == 24) width = 1;
    else if (info == 25) width = 2;
    else if (info == 26) width = 4;
    else if (info == 27) width = 8;
    std::uint64_t length = info < 24 ? info : 0;
    if (width > 0) {
      if (message.size() - pos - 1 < width) {
        end = message.size();
        break;
      }
      length = 0;
      for (std::size_t i = 1; i <= width; ++i) length = (length << 8) | message[pos + i];
    }
    pos += 1 + width;
    end = pos;
    if ((major == 2 || major == 3) && info != 31 && length > 0) break;
  }
  end = std::min(end, kMax);
  std::string out;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < end; ++i) {
    if (i) out.push_back(' ');
    out.push_back(kHex[message[i] >> 4]);
    out.push_back(kHex[message[i] & 15]);
  }
  return out;
}

std::string unexpected_export_text(std::string_view ur_type, ByteView message,
                                   const WalletLinkError& error) {
  return fmt::format(
      "Expected a watch-only account export (crypto-hdkey / crypto-account), got '{}' ({} bytes, "
      "begins {}). {}",
      ur_type, message.size(), leading_structure_bytes(message), error.display());
}

std::variant<ExportAccounts, ExportRefusal> read_export_accounts(const std::string& ur_type,
                                                                 ByteView message) {
  DecodedUr unwrapped;
  ByteView bytes = message;
  std::string type = ur_type;
  if (ur_type == "bytes") {
    auto r = import_ur_bytes(message);
    if (!r) {
      return ExportRefusal{ExportRefusal::Kind::UnexpectedType,
                           unexpected_export_text(ur_type, message, r.error()), r.error()};
    }
    unwrapped = std::move(*r);
    bytes = unwrapped.message;
    type = unwrapped.ur_type;
  } else if (ur_type != "crypto-hdkey" && ur_type != "crypto-account") {
    const auto e = make_error(WalletLinkErrorKind::InvalidUrType);
    return ExportRefusal{ExportRefusal::Kind::UnexpectedType,
                         unexpected_export_text(ur_type, message, e), e};
  }

  auto item = decode_cbor_item(bytes);
  if (!item) return walletlink_refusal(item.error());

  std::vector<ImportedAccount> all;
  if (type == "crypto-hdkey") {
    auto key = parse_crypto_hdkey(*item);
    if (!key) return walletlink_refusal(key.error());
    auto account = build_watch_account(*key, std::nullopt);
    if (!account) return walletlink_refusal(account.error());
    auto cbor = encode_hdkey_cbor(*key);
    if (!cbor) return walletlink_refusal(cbor.error());
    all.push_back({std::move(*account), std::move(*cbor)});
  } else {
    auto parsed = parse_crypto_account(*item);
    if (!parsed) return walletlink_refusal(parsed.error());
    std::vector<WatchAccount> built;
    for (const auto& d : parsed->descriptors) {
      auto account = build_watch_account(d.key, parsed->master_fingerprint);
      if (!account) return walletlink_refusal(account.error());
      built.push_back(std::move(*account));
    }
    for (std::size_t i = 0; i < parsed->descriptors.size(); ++i) {
      auto cbor = encode_hdkey_cbor(parsed->descriptors[i].key);
      if (!cbor) return walletlink_refusal(cbor.error());
      all.push_back({std::move(built[i]), std::move(*cbor)});
    }
  }

  ExportAccounts out;
  for (auto& a : all) {
    if (a.account.coin_type && *a.account.coin_type != kEthereumCoinType) {
      ++out.skipped_non_evm;
    } else {
      out.accounts.push_back(std::move(a));
    }
  }
  if (out.accounts.empty()) {
    return ExportRefusal{ExportRefusal::Kind::NoEthereum, "The export contains no Ethereum accounts",
                         std::nullopt};
  }
  return out;
}

std::string compute_device_id(std::span<const WatchAccount> accounts) {
  if (accounts.empty()) return {};
  for (const auto& a : accounts) {
    if (a.master_fingerprint) return fmt::format("{:08x}", *a.master_fingerprint);
  }
  return hex_lower(accounts.front().public_key.compressed);
}

std::string compute_device_id(std::span<const ImportedAccount> accounts) {
  std::vector<WatchAccount> plain;
  plain.reserve(accounts.size());
  for (const auto& a : accounts) plain.push_back(a.account);
  return compute_device_id(std::span<const WatchAccount>(plain));
}

bool is_officially_supported_device(std::span<const ImportedAccount> accounts) {
  return any_marker(accounts, [](const std::string& u) {
    return u.find("NGRAVE") != std::string::npos || u.find("ZERO") != std::string::npos;
  });
}

std::optional<std::string> detect_wallet_vendor(std::span<const ImportedAccount> accounts) {
  if (any_marker(accounts, [](const std::string& u) { return u.find("NGRAVE") != std::string::npos; })) {
    return "ngrave_zero";
  }
  return std::nullopt;
}

std::string trim_and_cut_label(std::string_view text, std::size_t max_scalars) {
  // Scalar boundaries of the (already valid) UTF-8 text.
  std::vector<std::pair<std::size_t, UChar32>> scalars;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto len = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < len) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, len, c);
    scalars.emplace_back(static_cast<std::size_t>(start), c);
  }
  std::size_t first = 0;
  std::size_t last = scalars.size();
  while (first < last && u_hasBinaryProperty(scalars[first].second, UCHAR_WHITE_SPACE)) ++first;
  while (last > first && u_hasBinaryProperty(scalars[last - 1].second, UCHAR_WHITE_SPACE)) --last;
  if (last - first > max_scalars) last = first + max_scalars;
  if (first == last) return {};
  const std::size_t from = scalars[first].first;
  const std::size_t to = last < scalars.size() ? scalars[last].first : text.size();
  return std::string(text.substr(from, to - from));
}

std::string account_label(const std::optional<std::string>& name, std::size_t n) {
  const std::string fallback = fmt::format("Account {}", n);
  if (!name) return fallback;
  std::string t = trim_and_cut_label(*name, kMaxLabelScalars);
  return t.empty() ? fallback : t;
}

}  // namespace vk::walletlink
