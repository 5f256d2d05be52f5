// The one error of every named command. The page receives it as {code, message}; the message
// wording is part of the contract with the interface, so every text here is fixed.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace vk::app {

class AppError {
 public:
  // Declaration order is also the order of the debug form's variant names.
  enum class Kind {
    VaultLocked,
    VaultAlreadyUnlocked,
    InvalidPassword,
    EntryNotFound,
    InvalidCarrier,
    InsufficientCapacity,
    TotpNotFound,
    InvalidTotpSecret,
    Crypto,
    Io,
    Internal,
    Validation,
    HardwareRequired,
    NoSecurityChip,
    Fido2PinRequired,
    HardwareKey,
    RequiresOnlineValidation,
    NotAvailable,
  };

  static AppError vault_locked() { return AppError(Kind::VaultLocked); }
  static AppError vault_already_unlocked() { return AppError(Kind::VaultAlreadyUnlocked); }
  static AppError invalid_password() { return AppError(Kind::InvalidPassword); }
  static AppError entry_not_found(std::string text) {
    return {Kind::EntryNotFound, std::move(text)};
  }
  static AppError invalid_carrier(std::string text) {
    return {Kind::InvalidCarrier, std::move(text)};
  }
  static AppError insufficient_capacity() { return AppError(Kind::InsufficientCapacity); }
  static AppError totp_not_found(std::string text) { return {Kind::TotpNotFound, std::move(text)}; }
  static AppError invalid_totp_secret() { return AppError(Kind::InvalidTotpSecret); }
  static AppError crypto(std::string text) { return {Kind::Crypto, std::move(text)}; }
  static AppError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static AppError internal(std::string text) { return {Kind::Internal, std::move(text)}; }
  static AppError validation(std::string text) { return {Kind::Validation, std::move(text)}; }
  static AppError hardware_required(std::string text) {
    return {Kind::HardwareRequired, std::move(text)};
  }
  static AppError no_security_chip() { return AppError(Kind::NoSecurityChip); }
  static AppError fido2_pin_required() { return AppError(Kind::Fido2PinRequired); }
  // `code` is a constant of the program (for example "HW_PIN_REQUIRED"), never built at run time.
  static AppError hardware_key(std::string_view code, std::string message) {
    return {Kind::HardwareKey, std::move(message), code};
  }
  static AppError requires_online_validation() { return AppError(Kind::RequiresOnlineValidation); }
  static AppError not_available(std::string_view code, std::string message) {
    return {Kind::NotAvailable, std::move(message), code};
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The variant's text payload, or the message of HardwareKey / NotAvailable.
  [[nodiscard]] const std::string& text() const { return text_; }
  // The upper-case code the page sees.
  [[nodiscard]] std::string_view code() const;
  // The display text (format_app_error).
  [[nodiscard]] std::string display() const;
  // Variant name with its payload; stays inside the back end.
  [[nodiscard]] std::string debug() const;

 private:
  explicit AppError(Kind kind) : kind_(kind) {}
  AppError(Kind kind, std::string text, std::string_view code = {})
      : kind_(kind), text_(std::move(text)), own_code_(code) {}

  Kind kind_;
  std::string text_;
  std::string_view own_code_;
};

// The JSON failure object {code, message}, code first. Consumes the error.
[[nodiscard]] nlohmann::ordered_json app_error_to_json(AppError error);
// Appends the display text to `sink` without consuming the error.
void format_app_error(const AppError& error, std::string& sink);

}  // namespace vk::app
