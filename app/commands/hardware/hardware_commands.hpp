// FIDO2 security keys: the sign-counter check, the conversion of device failures into command
// errors, the touch events, the registered-key list and removal, and the presence of attached
// keys (commands and the watcher that pushes "hw:key-state").
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vk/app/dispatch.hpp"
#include "vk/crypto/error.hpp"
#include "vk/hardware/fido2.hpp"
#include "vk/hardware/key_registry.hpp"
#include "vk/hardware/security_key.hpp"

namespace vk::app {

// ---- Errors and events ---------------------------------------------------------------------------

inline constexpr std::string_view kCounterRegressedCode = "HW_KEY_COUNTER_REGRESSED";
inline constexpr std::string_view kCounterRegressedMessage =
    "This hardware key's signature counter went backwards \u2014 that is what a cloned key looks "
    "like. Sign-in refused.";

// A device failure as the command error the page shows (its HW_ code and text).
[[nodiscard]] AppError hardware_key_error_to_app_error(const vk::hardware::HardwareKeyError& error);

// "hardware-touch-required" (payload null) before a device operation that waits for a touch,
// "hardware-touch-complete" (true or false) right after it. No handle: nothing is sent.
void emit_hardware_touch_required(AppHandle* app);
void emit_hardware_touch_complete(AppHandle* app, bool success);

// Checks the key's signature counter against the machine's store and records it. The only
// failure is HW_KEY_COUNTER_REGRESSED; every other problem lets the sign-in go on.
[[nodiscard]] std::expected<void, AppError> load_fido_counters(
    std::span<const std::uint8_t> credential_id, std::uint32_t counter);

// ---- Device access -------------------------------------------------------------------------------

// How the commands reach security keys: the one attached key, the HID devices as enumerated, and
// the process's registry of attached keys. The defaults are the system's; tests install a
// software authenticator and a scripted enumeration.
struct SecurityKeyAccess {
  vk::hardware::SecurityKeyOpener open;
  vk::hardware::HidEnumerator enumerate;
  std::function<vk::hardware::HardwareKeyState()> registry_state;
};
void install_security_key_access(SecurityKeyAccess access);
[[nodiscard]] SecurityKeyAccess security_key_access();

// The confined program reaches security keys through the launcher: it lists the FIDO HID
// devices there and has the launcher open the one attached key, whose descriptor libfido2 then
// runs on. A list that cannot be had lists nothing.
[[nodiscard]] std::optional<std::vector<vk::hardware::HidDeviceEntry>> enumerate_hid_through_launcher();
[[nodiscard]] vk::hardware::ClientResult<std::unique_ptr<vk::hardware::SecurityKey>>
open_security_key_through_launcher();
// Makes the commands and the process registry use the two above. Call before the registry is
// first used (at start, once the launcher runs).
void use_launcher_for_security_keys();

// ---- Registered keys -----------------------------------------------------------------------------

inline constexpr std::string_view kDefaultSecurityKeyName = "FIDO2 Security Key";

void list_hardware_keys_command(CommandContext& ctx);
void remove_hardware_key_command(CommandContext& ctx);

// ---- Login factor --------------------------------------------------------------------------------

// Crypto "seal secret unwrap failed: " and the toolkit's text.
[[nodiscard]] AppError make_seal_unwrap_error(const vk::crypto::CryptoError& error);

// Asks the attached key for the seal secret of the payload's sealed credentials (each tried in
// order, the last failure kept): the unwrapped seal secret, or none in a decoy session, where a
// verified touch is all that is asked. Stores nothing. An empty PIN sends none (and answers
// FIDO2_PIN_REQUIRED when a credential needs one).
[[nodiscard]] std::expected<std::optional<SecretBuffer>, AppError>
derive_seal_secret_with_hardware_key(AppState& state, const vk::memory::SecretBuffer& pin,
                                     bool has_sealed_credential);
// The same, with the seal secret put into `login_stego_seal_secret`.
[[nodiscard]] std::expected<void, AppError> unseal_seal_secret_with_hardware_key(
    AppState& state, const vk::memory::SecretBuffer& pin, bool has_sealed_credential);
// Makes the sign-in's touch step use the key (once at start).
void install_hardware_login_factor();

void confirm_hardware_login_factor_command(CommandContext& ctx);

// Registers the attached key with the open login and seals the login with it (the first key makes
// the seal secret and its recovery wrap; a further key wraps the session's seal secret).
void arm_login_stego_hardware_seal_command(CommandContext& ctx);

// ---- Presence ------------------------------------------------------------------------------------

inline constexpr std::string_view kHardwareKeyStateEvent = "hw:key-state";
inline constexpr std::chrono::milliseconds kHardwareKeyWatchPeriod{250};

// The registry state as the page receives it.
[[nodiscard]] nlohmann::ordered_json hardware_key_state_json(
    const vk::hardware::HardwareKeyState& state);

// What the watcher reads and how it waits; tests replace each and end the loop with `running`.
struct HardwareKeyWatcherHooks {
  std::function<void()> init_registry;
  std::function<std::uint64_t()> read_generation;
  std::function<vk::hardware::HardwareKeyState()> read_state;
  std::function<void(std::chrono::nanoseconds)> sleep;
  std::function<bool()> running;  // none: for ever
};
[[nodiscard]] HardwareKeyWatcherHooks default_hardware_key_watcher_hooks();

// Emits the state once, then again whenever the registry's generation has moved since the last
// emission, checking every period.
void hw_key_watcher(AppHandle& app, const HardwareKeyWatcherHooks& hooks);
// Starts the watcher thread ("vornakite-hw-state-emitter", shown by its first 15 bytes) once per
// process; later calls do nothing. False when this call did not start it.
bool start_hw_key_watcher_thread(std::shared_ptr<AppHandle> app);

void get_hardware_key_state_command(CommandContext& ctx);
void is_hardware_key_connected_command(CommandContext& ctx);

}  // namespace vk::app
