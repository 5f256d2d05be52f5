// The one error type of the wallet-import library.
//
// An error is a kind and, for the kinds whose text has a placeholder, a detail. Details are
// fixed literals of the code that raises the error: an error never carries bytes of the input,
// so nothing a wallet exported can leak into a message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vk::walletlink {

enum class WalletLinkErrorKind : std::uint8_t {
  InvalidBytewords,
  BytewordsChecksum,
  MalformedUr,
  InvalidUrType,
  InvalidCbor,
  InvalidFountainPart,
  FountainChecksum,
  PartBudgetExceeded,
  PrivateKeyMaterial,
  InvalidRegistryItem,
  HardenedFromPublicKey,
  NoChainCode,
  InvalidPublicKey,
  UnusableChildKey,
  PathTooDeep,
  NotEvmAccount,
};

struct WalletLinkError {
  WalletLinkErrorKind kind;
  std::string_view detail;  // a static literal, empty for the kinds without a placeholder

  // The kind's text with the detail in place of its placeholder.
  [[nodiscard]] std::string display() const;

  friend bool operator==(const WalletLinkError&, const WalletLinkError&) = default;
};

inline WalletLinkError make_error(WalletLinkErrorKind kind, std::string_view detail = {}) {
  return WalletLinkError{kind, detail};
}

// The text of the command error that a walletlink failure becomes at the command boundary.
[[nodiscard]] std::string command_error_text(const WalletLinkError& error);

}  // namespace vk::walletlink
