#include "vk/walletlink/error.hpp"

#include <fmt/format.h>

namespace vk::walletlink {

namespace {

std::string_view template_of(WalletLinkErrorKind kind) {
  switch (kind) {
    case WalletLinkErrorKind::InvalidBytewords:
      return "invalid bytewords encoding: {}";
    case WalletLinkErrorKind::BytewordsChecksum:
      return "bytewords checksum mismatch";
    case WalletLinkErrorKind::MalformedUr:
      return "malformed UR: {}";
    case WalletLinkErrorKind::InvalidUrType:
      return "invalid UR type";
    case WalletLinkErrorKind::InvalidCbor:
      return "invalid CBOR structure: {}";
    case WalletLinkErrorKind::InvalidFountainPart:
      return "invalid fountain part: {}";
    case WalletLinkErrorKind::FountainChecksum:
      return "fountain decoder checksum mismatch";
    case WalletLinkErrorKind::PartBudgetExceeded:
      return "fountain decoder part budget exceeded";
    case WalletLinkErrorKind::PrivateKeyMaterial:
      return "payload contains private key material; rejected (invariant I1)";
    case WalletLinkErrorKind::InvalidRegistryItem:
      return "invalid registry item: {}";
    case WalletLinkErrorKind::HardenedFromPublicKey:
      return "hardened derivation is impossible from a public key";
    case WalletLinkErrorKind::NoChainCode:
      return "hd key has no chain code; child derivation unavailable";
    case WalletLinkErrorKind::InvalidPublicKey:
      return "invalid secp256k1 public key: {}";
    case WalletLinkErrorKind::UnusableChildKey:
      return "derivation produced an unusable child key; skip this index per BIP-32";
    case WalletLinkErrorKind::PathTooDeep:
      return "derivation path too deep";
    case WalletLinkErrorKind::NotEvmAccount:
      return "not an EVM account: {}";
  }
  return "";
}

}  // namespace

std::string WalletLinkError::display() const {
  std::string_view t = template_of(kind);
  const auto at = t.find("{}");
  if (at == std::string_view::npos) return std::string(t);
  std::string out(t.substr(0, at));
  out.append(detail);
  out.append(t.substr(at + 2));
  return out;
}

std::string command_error_text(const WalletLinkError& error) {
  return fmt::format("Wallet link error: {}", error.display());
}

}  // namespace vk::walletlink
