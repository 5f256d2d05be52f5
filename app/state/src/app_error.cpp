#include "vk/app/app_error.hpp"

namespace vk::app {

namespace {

struct VariantInfo {
  std::string_view name;
  std::string_view code;
  std::string_view display;  // whole text, or the prefix of a text payload
};

constexpr VariantInfo kVariants[] = {
    {"VaultLocked", "VAULT_LOCKED", "Vault is locked"},
    {"VaultAlreadyUnlocked", "VAULT_ALREADY_UNLOCKED", "Vault is already unlocked"},
    {"InvalidPassword", "INVALID_PASSWORD", "Invalid password"},
    {"EntryNotFound", "ENTRY_NOT_FOUND", "Entry not found: "},
    {"InvalidCarrier", "INVALID_CARRIER", "Invalid carrier file: "},
    {"InsufficientCapacity", "INSUFFICIENT_CAPACITY", "Insufficient capacity in carrier file"},
    {"TotpNotFound", "TOTP_NOT_FOUND", "TOTP entry not found: "},
    {"InvalidTotpSecret", "INVALID_TOTP_SECRET", "Invalid TOTP secret"},
    {"Crypto", "CRYPTO_ERROR", "Crypto error: "},
    {"Io", "IO_ERROR", "IO error: "},
    {"Internal", "INTERNAL_ERROR", "Internal error: "},
    {"Validation", "VALIDATION_ERROR", "Validation error: "},
    {"HardwareRequired", "HARDWARE_REQUIRED", "Hardware security required: "},
    {"NoSecurityChip", "NO_SECURITY_CHIP", "No security chip in this machine"},
    {"Fido2PinRequired", "FIDO2_PIN_REQUIRED",
     "FIDO2 PIN required for hardware key authentication"},
    {"HardwareKey", "", ""},
    {"RequiresOnlineValidation", "REQUIRES_ONLINE", "Online validation required to unlock"},
    {"NotAvailable", "", ""},
};

const VariantInfo& info(AppError::Kind kind) {
  return kVariants[static_cast<int>(kind)];
}

bool has_text_payload(AppError::Kind kind) {
  switch (kind) {
    case AppError::Kind::EntryNotFound:
    case AppError::Kind::InvalidCarrier:
    case AppError::Kind::TotpNotFound:
    case AppError::Kind::Crypto:
    case AppError::Kind::Io:
    case AppError::Kind::Internal:
    case AppError::Kind::Validation:
    case AppError::Kind::HardwareRequired:
      return true;
    default:
      return false;
  }
}

bool has_own_code(AppError::Kind kind) {
  return kind == AppError::Kind::HardwareKey || kind == AppError::Kind::NotAvailable;
}

}  // namespace

std::string_view AppError::code() const {
  return has_own_code(kind_) ? own_code_ : info(kind_).code;
}

std::string AppError::display() const {
  std::string out;
  format_app_error(*this, out);
  return out;
}

std::string AppError::debug() const {
  std::string out(info(kind_).name);
  if (has_text_payload(kind_)) {
    out += "(\"" + text_ + "\")";
  } else if (has_own_code(kind_)) {
    out += " { code: \"" + std::string(own_code_) + "\", message: \"" + text_ + "\" }";
  }
  return out;
}

void format_app_error(const AppError& error, std::string& sink) {
  if (has_own_code(error.kind())) {
    sink += error.text();
    return;
  }
  sink += info(error.kind()).display;
  if (has_text_payload(error.kind())) sink += error.text();
}

nlohmann::ordered_json app_error_to_json(AppError error) {
  std::string message;
  switch (error.kind()) {
    case AppError::Kind::Crypto:
      message = "Cryptographic error";
      break;
    case AppError::Kind::Io:
      message = "Filesystem error";
      break;
    case AppError::Kind::Internal:
      message = "An internal error occurred";
      break;
    default:
      message = error.display();
      break;
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["code"] = std::string(error.code());
  out["message"] = std::move(message);
  return out;
}

}  // namespace vk::app
