#include "login_stego/trust_root_binding.hpp"

#include "vk/app/login_carrier.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/hardware/tpm_context.hpp"

namespace vk::app {

std::expected<void, AppError> check_primary_trust_root_kind(std::string_view kind) {
  if (kind == "external_usb_key") {
    return std::unexpected(AppError::validation(
        "A USB key is an additional login-protection factor, not a primary trust root. Please "
        "choose TPM/Secure Enclave as the trust anchor."));
  }
  if (kind != kPlatformTrustRootKind) {
    return std::unexpected(AppError::validation("Unknown primary trust root."));
  }
  auto context = vk::hardware::open_tpm_context();
  if (!context) {
    return std::unexpected(
        AppError::validation("Selected TPM/Secure Enclave trust root is not available."));
  }
  return {};
}

std::expected<std::string, AppError> platform_trust_root_binding_id() {
  auto seed = load_login_stego_hw_seed();
  if (!seed) {
    return std::unexpected(
        AppError::internal("Platform trust-root key derivation failed: " + seed.error().text()));
  }
  auto derived = vk::crypto::blake3_derive_key(*seed, kTrustRootBindingContext);
  if (!derived) {
    return std::unexpected(AppError::internal("Platform trust-root key derivation failed: " +
                                              derived.error().message()));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (const auto b : derived->bytes()) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::expected<std::string, AppError> derive_trust_root_binding_id(std::string_view kind) {
  if (kind == kPlatformTrustRootKind) return platform_trust_root_binding_id();
  return std::unexpected(AppError::validation("Unknown primary trust root."));
}

bool trust_root_ids_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) {
      return static_cast<unsigned>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    };
    diff |= lower(static_cast<unsigned char>(a[i])) ^ lower(static_cast<unsigned char>(b[i]));
  }
  return vk::crypto::constant_time_eq_byte(static_cast<std::uint8_t>(diff != 0), 0);
}

}  // namespace vk::app
