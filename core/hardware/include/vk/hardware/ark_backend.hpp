// The App Root Key manager: creates the ARK at PIN set-up, keeps it TPM-sealed together with a
// key derived from the PIN, hands it out only for the right PIN, counts wrong PINs and refuses
// attempts during a lockout, changes the PIN, and keeps a session copy while unlocked.
//
// Callers serialise all use through the application state's manager lock; the backend itself
// has no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "vk/crypto/argon2id_memory.hpp"
#include "vk/hardware/ark_blob.hpp"
#include "vk/hardware/hardware_error.hpp"
#include "vk/memory/secret_buffer.hpp"

namespace vk::hardware {

enum class ArkErrorKind {
  NotInitialized,
  AlreadyInitialized,
  NotUnlocked,
  InvalidPin,
  LockedOut,
  PinPolicy,
  Unavailable,
  Hardware,
  CorruptKey,
  Internal,
  Io,
  Decode,
};

struct ArkBackendError {
  ArkErrorKind kind = ArkErrorKind::Internal;
  std::string text;                  // PinPolicy, Hardware, Internal, Io, Decode
  std::uint64_t remaining_secs = 0;  // LockedOut
  std::error_code io;                // Io

  // What the command layer shows.
  [[nodiscard]] std::string message() const;
};

template <class T>
using ArkResult = std::expected<T, ArkBackendError>;

using vk::memory::SecretBuffer;

// The PIN rules: 6 to 8 ASCII digits, not all equal, not a rising or falling run.
[[nodiscard]] ArkResult<void> validate_pin(std::span<const std::uint8_t> pin);

// Argon2id over "VORNAKITE_PIN_V1" | PIN with the 16-byte salt, 256 MiB, the given passes,
// 4 lanes, 32 bytes.
[[nodiscard]] ArkResult<SecretBuffer> derive_pin_key(std::span<const std::uint8_t> pin,
                                                     std::span<const std::uint8_t> salt,
                                                     std::uint32_t iterations);

// The same with its block memory prepared ahead (vk::crypto::prepare_argon2id_memory of
// pin_key_params), as the PIN check runs it.
[[nodiscard]] ArkResult<SecretBuffer> derive_pin_key(std::span<const std::uint8_t> pin,
                                                     std::span<const std::uint8_t> salt,
                                                     std::uint32_t iterations,
                                                     vk::crypto::argon2::Memory prepared);
// The costs of derive_pin_key at `iterations` passes.
[[nodiscard]] vk::crypto::Argon2idParams pin_key_params(std::uint32_t iterations);
// One PIN derivation of `passes` passes timed as the PIN check runs it: its memory faulted in
// first (the check does that while it counts the attempt), the clock around the derivation
// alone. Milliseconds, or nothing when it failed.
[[nodiscard]] std::optional<std::uint64_t> time_pin_derivation(std::span<const std::uint8_t> pin,
                                                               std::span<const std::uint8_t> salt,
                                                               std::uint32_t passes);

// Picks the pass count that makes one derivation take about 8 seconds, between 8 and 96.
// `timed_derive(passes)` runs one derivation and answers its duration in milliseconds, or
// nothing when it failed.
[[nodiscard]] std::uint32_t calibrate_pin_iterations(
    const std::function<std::optional<std::uint64_t>(std::uint32_t passes)>& timed_derive);
// One calibration step: the pass count after `count` passes took `elapsed_ms` (the ceiling of
// count × 8000 / ms, the factor kept between 1.2 and 4, the count between 8 and 96).
[[nodiscard]] std::uint32_t next_pin_iteration_count(std::uint32_t count, std::uint64_t elapsed_ms);

// Counts an attempt somewhere else before its PIN is examined; its failure ends the check.
using BeforePinCheck = std::function<ArkResult<void>()>;

class ArkBackend {
 public:
  virtual ~ArkBackend() = default;
  [[nodiscard]] virtual bool is_initialized() const = 0;
  [[nodiscard]] virtual ArkResult<ArkBlob> initialize(std::span<const std::uint8_t> pin) = 0;
  [[nodiscard]] virtual ArkResult<SecretBuffer> unlock(std::span<const std::uint8_t> pin) = 0;
  // `unlock` with the attempt counted before the PIN is examined: once the backend has counted
  // the attempt in its own record, `before_check` counts it elsewhere, and only when that
  // succeeds is the PIN checked. A process ended at any moment after the first count leaves the
  // attempt counted; only a completed check takes the backend's count back, as `unlock` would.
  // Without a count of its own the backend runs `before_check` and then `unlock`.
  [[nodiscard]] virtual ArkResult<SecretBuffer> unlock_counted(std::span<const std::uint8_t> pin,
                                                               const BeforePinCheck& before_check) {
    if (before_check) {
      if (auto counted = before_check(); !counted) return std::unexpected(counted.error());
    }
    return unlock(pin);
  }
  // The key that binds the record of wrong PINs to this installation: derived from the App Root
  // Key that this installation's record holds sealed, so that neither another installation on the
  // same chip nor anyone without this record can make one. No PIN is needed; the key says nothing
  // about the App Root Key. A backend that holds no key answers `Unavailable`.
  [[nodiscard]] virtual ArkResult<SecretBuffer> attempt_record_key() const {
    return std::unexpected(ArkBackendError{ArkErrorKind::Unavailable, {}, 0, {}});
  }
  virtual void lock() = 0;
  [[nodiscard]] virtual bool waives_pin_format() const = 0;
  [[nodiscard]] virtual ArkResult<const SecretBuffer*> session_ark() const = 0;
  [[nodiscard]] virtual ArkResult<void> change_ark_pin(std::span<const std::uint8_t> old_pin,
                                                       std::span<const std::uint8_t> new_pin) = 0;
  [[nodiscard]] virtual ArkResult<ArkBlob> rotate_ark(std::span<const std::uint8_t> pin) = 0;
  [[nodiscard]] virtual ArkResult<const ArkBlob*> current_blob() const = 0;
  [[nodiscard]] virtual ArkResult<void> touch_validated() = 0;
  [[nodiscard]] virtual bool is_hardware_backed() const = 0;
  [[nodiscard]] virtual std::string provider_name() const = 0;
  [[nodiscard]] virtual ArkResult<void> import_blob(ArkBlob blob) = 0;
};

// Wall-clock seconds since the epoch (0 before it); injectable so that lockouts can be tested
// without waiting.
using ArkClock = std::function<std::uint64_t()>;
[[nodiscard]] std::uint64_t system_clock_seconds();

// The TPM implementation, keeping its record in the file at `blob_path` (nothing: no absolute
// data folder, so nothing can be stored).
[[nodiscard]] std::unique_ptr<ArkBackend> make_tpm_ark_backend(
    std::optional<std::filesystem::path> blob_path, ArkClock clock = system_clock_seconds);
// The fallback without a usable TPM: holds nothing, refuses every key operation.
[[nodiscard]] std::unique_ptr<ArkBackend> make_none_ark_backend();

// Built once at start: the TPM implementation reading `ark.blob` when a sealing override is
// installed or the shared TPM context opens healthy, otherwise the fallback.
[[nodiscard]] std::unique_ptr<ArkBackend> open_ark_backend(ArkClock clock = system_clock_seconds);

// The moments of a PIN check, in their order, at which a test build can end the process.
namespace pin_check {
inline constexpr std::string_view kBackendCounted = "backend-counted";    // own record written
inline constexpr std::string_view kCounterAdvanced = "counter-advanced";  // chip's counter moved
inline constexpr std::string_view kRecordWritten = "record-written";      // attempt record written
inline constexpr std::string_view kPinKeyDerived = "pin-key-derived";     // PIN key derived
inline constexpr std::string_view kAnswered = "answered";                 // backend has answered
}  // namespace pin_check

#if defined(VORNAKITE_TEST_HOOKS)
namespace testing {
// The exit status of a process ended at a PIN check's step.
inline constexpr int kPinCheckStopStatus = 86;
// Ends the process with `_exit` (no clean-up, as a kill would) when a PIN check reaches `step`;
// an empty step never ends it.
void set_pin_check_stop(std::string_view step);
void reach_pin_check_step(std::string_view step);
}  // namespace testing
inline void pin_check_step(std::string_view step) {
  testing::reach_pin_check_step(step);
}
#else
inline void pin_check_step(std::string_view) {}
#endif

#if defined(VORNAKITE_TEST_HOOKS)
namespace testing {
// Lowers the cost of every PIN key derivation in this process: memory in KiB (0: the shipped
// 256 MiB) and, when `passes` is not 0, the pass count a new record gets instead of calibrating.
void set_pin_kdf_test_cost(std::uint32_t memory_kib, std::uint32_t passes);
}  // namespace testing
#endif

}  // namespace vk::hardware
