#include "vk/hardware/ark_backend.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>

#include <unistd.h>

#include "vk/base/try.hpp"
#include "vk/crypto/argon2id_memory.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/hardware/overrides.hpp"
#include "vk/hardware/sealed_blob.hpp"
#include "vk/hardware/tpm_context.hpp"

namespace vk::hardware {
namespace {

constexpr std::string_view kPinPrefix = "VORNAKITE_PIN_V1";
constexpr std::uint32_t kShippedMemoryKib = 262144;
constexpr std::size_t kPinMin = 6;
constexpr std::size_t kPinMax = 8;
constexpr const char* kMemoryLockUnavailable = "ARK session copy: memory lock unavailable";
constexpr std::string_view kAttemptRecordKeyLabel = "vornakite.pin-attempt-record.v1";

#if defined(VORNAKITE_TEST_HOOKS)
// Lowered only by tests; a shipped build has neither value, only the constants below.
std::atomic<std::uint32_t> g_memory_kib{kShippedMemoryKib};
std::atomic<std::uint32_t> g_fixed_passes{0};
std::uint32_t pin_memory_kib() {
  return g_memory_kib.load();
}
std::uint32_t fixed_pin_passes() {
  return g_fixed_passes.load();
}
#else
constexpr std::uint32_t pin_memory_kib() {
  return kShippedMemoryKib;
}
constexpr std::uint32_t fixed_pin_passes() {
  return 0;
}
#endif

ArkBackendError error(ArkErrorKind kind, std::string text = {}) {
  return ArkBackendError{kind, std::move(text), 0, {}};
}
ArkBackendError internal(std::string text) {
  return error(ArkErrorKind::Internal, std::move(text));
}

ArkBackendError from_hardware(const HardwareError& e) {
  if (e.kind == HardwareErrorKind::SecurityModuleUnavailable)
    return error(ArkErrorKind::Unavailable);
  return error(ArkErrorKind::Hardware, e.message());
}

template <std::size_t N>
ArkResult<std::array<std::uint8_t, N>> random_prefix() {
  auto drawn = vk::crypto::generate_random_secret(32);
  if (!drawn) return std::unexpected(internal(vk::crypto::format_crypto_error(drawn.error())));
  std::array<std::uint8_t, N> out{};
  std::copy_n(drawn->data(), N, out.begin());
  return out;
}

ArkResult<SecretBuffer> random_ark() {
  auto ark = vk::crypto::generate_random_secret(32);
  if (!ark) return std::unexpected(internal(vk::crypto::format_crypto_error(ark.error())));
  if (!ark->locked()) return std::unexpected(internal(kMemoryLockUnavailable));
  return std::move(*ark);
}

// Seals PIN key | ARK; the 64-byte plaintext lives only in a secret buffer.
ArkResult<std::vector<std::uint8_t>> wrap_ark(const SecretBuffer& pin_key,
                                              const SecretBuffer& ark) {
  SecretBuffer plain = vk::memory::alloc_secret_buffer(pin_key.size() + ark.size());
  std::copy(pin_key.bytes().begin(), pin_key.bytes().end(), plain.data());
  std::copy(ark.bytes().begin(), ark.bytes().end(), plain.data() + pin_key.size());
  auto sealed = seal_with_hardware(plain.bytes());
  if (!sealed) return std::unexpected(from_hardware(sealed.error()));
  return std::move(*sealed);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

class TpmArkBackend final : public ArkBackend {
 public:
  TpmArkBackend(std::optional<std::filesystem::path> path, ArkClock clock)
      : path_(std::move(path)), clock_(std::move(clock)) {
    if (!path_) return;
    ArkBlobLoad load = load_ark_blob(*path_);
    switch (load.status) {
      case ArkBlobLoad::Status::Missing:
        break;
      case ArkBlobLoad::Status::Loaded:
        blob_ = std::move(load.blob);
        break;
      case ArkBlobLoad::Status::Unreadable:
        load_error_ = ArkBackendError{ArkErrorKind::Io, load.detail, 0, load.io};
        break;
      case ArkBlobLoad::Status::Undecodable:
        load_error_ = error(ArkErrorKind::Decode, load.detail);
        break;
    }
  }

  [[nodiscard]] bool is_initialized() const override { return blob_.has_value(); }

  [[nodiscard]] ArkResult<ArkBlob> initialize(std::span<const std::uint8_t> pin) override {
    if (blob_) return std::unexpected(error(ArkErrorKind::AlreadyInitialized));
    // A record that exists but could not be read is reported, never replaced by a new one.
    if (load_error_) return std::unexpected(*load_error_);
    VK_TRY(validate_pin(pin));
    auto ark = random_ark();
    if (!ark) return std::unexpected(ark.error());
    auto salt = random_prefix<16>();
    if (!salt) return std::unexpected(salt.error());
    auto key_id = random_prefix<16>();
    if (!key_id) return std::unexpected(key_id.error());
    const std::uint32_t fixed_passes = fixed_pin_passes();
    const std::uint32_t iterations =
        fixed_passes != 0 ? fixed_passes : calibrate_pin_iterations([&](std::uint32_t passes) {
          return time_pin_derivation(pin, *salt, passes);
        });
    auto pin_key = derive_pin_key(pin, *salt, iterations);
    if (!pin_key) return std::unexpected(pin_key.error());
    auto wrapped = wrap_ark(*pin_key, *ark);
    if (!wrapped) return std::unexpected(wrapped.error());

    ArkBlob record;
    record.key_id = *key_id;
    record.wrapped_ark = std::move(*wrapped);
    record.pin_salt = *salt;
    record.pin_verifier = vk::crypto::blake3_hash(pin_key->bytes());
    record.created_at = clock_();
    record.last_validated = record.created_at;
    record.pin_argon2_iterations = iterations;
    blob_ = record;
    VK_TRY(write());
    session_ = std::move(*ark);
    return record;
  }

  [[nodiscard]] ArkResult<SecretBuffer> unlock(std::span<const std::uint8_t> pin) override {
    return unlock_counted(pin, nullptr);
  }

  [[nodiscard]] ArkResult<SecretBuffer> unlock_counted(
      std::span<const std::uint8_t> pin, const BeforePinCheck& before_check) override {
    if (!blob_) return std::unexpected(not_initialized());
    const std::uint64_t now = clock_();
    const ArkPolicy& policy = blob_->policy;
    if (policy.lockout_threshold != 0 && blob_->failed_attempts >= policy.lockout_threshold) {
      const std::uint64_t until =
          saturating_add(blob_->last_failed_at, policy.lockout_duration_secs);
      if (now < until) {
        return std::unexpected(ArkBackendError{ArkErrorKind::LockedOut, {}, until - now, {}});
      }
    }
    // The derivation's memory is faulted in while the attempt is counted (this record, then the
    // chip's counter and the record in the login picture), so the derivation starts on memory
    // that is there: its time is then the derivation's alone, as the calibration timed it.
    auto memory = vk::crypto::prepare_argon2id_memory(pin_key_params(blob_->pin_argon2_iterations));
    // The attempt is counted as a wrong PIN before the PIN is examined, so that a process ended
    // at any later moment (killed, crashed, the power cut) leaves it counted. A check that ends
    // without finding a wrong PIN takes the count back; one that never ends keeps it.
    const std::uint8_t counted_before = blob_->failed_attempts;
    const std::uint64_t failed_at_before = blob_->last_failed_at;
    blob_->failed_attempts =
        static_cast<std::uint8_t>(std::min<unsigned>(blob_->failed_attempts + 1u, 255u));
    blob_->last_failed_at = now;
    if (auto written = write(); !written) {
      blob_->failed_attempts = counted_before;
      blob_->last_failed_at = failed_at_before;
      return std::unexpected(written.error());
    }
    pin_check_step(pin_check::kBackendCounted);
    const auto uncount = [&](ArkBackendError why) -> ArkBackendError {
      blob_->failed_attempts = counted_before;
      blob_->last_failed_at = failed_at_before;
      (void)write();  // unwritten, the attempt stays counted: more, never fewer
      return why;
    };
    if (before_check) {
      if (auto counted = before_check(); !counted) {
        return std::unexpected(uncount(counted.error()));
      }
    }
    auto pin_key =
        derive_pin_key(pin, blob_->pin_salt, blob_->pin_argon2_iterations, std::move(memory));
    if (!pin_key) return std::unexpected(uncount(pin_key.error()));
    pin_check_step(pin_check::kPinKeyDerived);
    const auto candidate = vk::crypto::blake3_hash(pin_key->bytes());
    if (!vk::crypto::constant_time_eq(candidate, blob_->pin_verifier)) {
      return std::unexpected(error(ArkErrorKind::InvalidPin));  // counted above
    }
    // From here on nothing is counted: the PIN was right, whatever the chip says.
    auto plain = unseal_with_hardware(blob_->wrapped_ark);
    if (!plain) return std::unexpected(uncount(from_hardware(plain.error())));
    if (plain->size() < 64) return std::unexpected(uncount(error(ArkErrorKind::CorruptKey)));
    if (!vk::crypto::constant_time_eq(plain->bytes().first(32), pin_key->bytes())) {
      return std::unexpected(uncount(error(ArkErrorKind::InvalidPin)));
    }
    auto ark = vk::memory::copy_secret_from_slice_strict(plain->bytes().subspan(32));
    if (!ark) {
      return std::unexpected(uncount(internal(vk::memory::format_memory_error(ark.error()))));
    }
    blob_->failed_attempts = 0;
    blob_->last_failed_at = 0;
    VK_TRY(write());
    SecretBuffer copy = vk::memory::clone_secret_from_slice(ark->bytes());
    if (!copy.locked()) return std::unexpected(internal(kMemoryLockUnavailable));
    session_ = std::move(copy);
    return std::move(*ark);
  }

  [[nodiscard]] ArkResult<SecretBuffer> attempt_record_key() const override {
    if (!blob_) return std::unexpected(not_initialized());
    auto plain = unseal_with_hardware(blob_->wrapped_ark);
    if (!plain) return std::unexpected(from_hardware(plain.error()));
    if (plain->size() < 64) return std::unexpected(error(ArkErrorKind::CorruptKey));
    auto key = vk::crypto::blake3_derive_key(plain->bytes().subspan(32), kAttemptRecordKeyLabel);
    if (!key) return std::unexpected(internal(vk::crypto::format_crypto_error(key.error())));
    return std::move(*key);
  }

  void lock() override { session_.reset(); }
  [[nodiscard]] bool waives_pin_format() const override { return false; }

  [[nodiscard]] ArkResult<const SecretBuffer*> session_ark() const override {
    if (!session_) return std::unexpected(error(ArkErrorKind::NotUnlocked));
    return &*session_;
  }

  [[nodiscard]] ArkResult<void> change_ark_pin(std::span<const std::uint8_t> old_pin,
                                               std::span<const std::uint8_t> new_pin) override {
    VK_TRY(validate_pin(new_pin));
    auto ark = unlock(old_pin);
    if (!ark) return std::unexpected(ark.error());
    auto salt = random_prefix<16>();
    if (!salt) return std::unexpected(salt.error());
    auto new_key = derive_pin_key(new_pin, *salt, blob_->pin_argon2_iterations);
    if (!new_key) return std::unexpected(new_key.error());
    auto wrapped = wrap_ark(*new_key, *ark);
    if (!wrapped) return std::unexpected(wrapped.error());
    blob_->pin_salt = *salt;
    blob_->pin_verifier = vk::crypto::blake3_hash(new_key->bytes());
    blob_->wrapped_ark = std::move(*wrapped);
    return write();
  }

  [[nodiscard]] ArkResult<ArkBlob> rotate_ark(std::span<const std::uint8_t> pin) override {
    VK_TRY(unlock(pin));
    auto ark = random_ark();
    if (!ark) return std::unexpected(ark.error());
    auto pin_key = derive_pin_key(pin, blob_->pin_salt, blob_->pin_argon2_iterations);
    if (!pin_key) return std::unexpected(pin_key.error());
    auto wrapped = wrap_ark(*pin_key, *ark);
    if (!wrapped) return std::unexpected(wrapped.error());
    blob_->wrapped_ark = std::move(*wrapped);
    if (blob_->rotation_counter != std::numeric_limits<std::uint32_t>::max()) {
      ++blob_->rotation_counter;
    }
    VK_TRY(write());
    session_ = std::move(*ark);
    return *blob_;
  }

  [[nodiscard]] ArkResult<const ArkBlob*> current_blob() const override {
    if (!blob_) return std::unexpected(not_initialized());
    return &*blob_;
  }

  [[nodiscard]] ArkResult<void> touch_validated() override {
    if (!blob_) return std::unexpected(not_initialized());
    blob_->last_validated = clock_();
    return write();
  }

  [[nodiscard]] bool is_hardware_backed() const override { return true; }
  [[nodiscard]] std::string provider_name() const override { return "TPM 2.0 (Linux)"; }

  [[nodiscard]] ArkResult<void> import_blob(ArkBlob blob) override {
    if (blob_) return {};  // the held record stays; the given one is dropped
    if (load_error_) return std::unexpected(*load_error_);
    blob_ = std::move(blob);
    return write();
  }

 private:
  [[nodiscard]] ArkBackendError not_initialized() const {
    return load_error_ ? *load_error_ : error(ArkErrorKind::NotInitialized);
  }

  [[nodiscard]] ArkResult<void> write() const {
    if (!path_) {
      return std::unexpected(
          internal("Cannot write ARK blob: no absolute data folder (XDG_DATA_HOME or HOME)"));
    }
    auto written = write_ark_blob_atomically(*path_, *blob_);
    if (!written) return std::unexpected(internal(written.error()));
    return {};
  }

  std::optional<std::filesystem::path> path_;
  ArkClock clock_;
  std::optional<ArkBlob> blob_;
  std::optional<SecretBuffer> session_;
  std::optional<ArkBackendError> load_error_;
};

class NoneArkBackend final : public ArkBackend {
 public:
  [[nodiscard]] bool is_initialized() const override { return false; }
  [[nodiscard]] ArkResult<ArkBlob> initialize(std::span<const std::uint8_t>) override {
    return std::unexpected(unavailable());
  }
  [[nodiscard]] ArkResult<SecretBuffer> unlock(std::span<const std::uint8_t>) override {
    return std::unexpected(unavailable());
  }
  void lock() override {}
  [[nodiscard]] bool waives_pin_format() const override { return false; }
  [[nodiscard]] ArkResult<const SecretBuffer*> session_ark() const override {
    return std::unexpected(unavailable());
  }
  [[nodiscard]] ArkResult<void> change_ark_pin(std::span<const std::uint8_t>,
                                               std::span<const std::uint8_t>) override {
    return std::unexpected(unavailable());
  }
  [[nodiscard]] ArkResult<ArkBlob> rotate_ark(std::span<const std::uint8_t>) override {
    return std::unexpected(unavailable());
  }
  [[nodiscard]] ArkResult<const ArkBlob*> current_blob() const override {
    return std::unexpected(unavailable());
  }
  [[nodiscard]] ArkResult<void> touch_validated() override {
    return std::unexpected(unavailable());
  }
  [[nodiscard]] bool is_hardware_backed() const override { return false; }
  [[nodiscard]] std::string provider_name() const override { return "None"; }
  [[nodiscard]] ArkResult<void> import_blob(ArkBlob) override {
    return std::unexpected(unavailable());
  }

 private:
  static ArkBackendError unavailable() { return error(ArkErrorKind::Unavailable); }
};

}  // namespace

std::string ArkBackendError::message() const {
  switch (kind) {
    case ArkErrorKind::NotInitialized:
      return "ARK not initialized";
    case ArkErrorKind::AlreadyInitialized:
      return "ARK already initialized";
    case ArkErrorKind::InvalidPin:
      return "Invalid PIN";
    case ArkErrorKind::LockedOut:
      return "Locked out for " + std::to_string(remaining_secs) + " seconds";
    case ArkErrorKind::PinPolicy:
      return "PIN policy: " + text;
    case ArkErrorKind::Unavailable:
      return "Hardware security unavailable";
    case ArkErrorKind::Io:
      return "ARK key store unreadable: " + text;
    case ArkErrorKind::Decode:
      return "ARK key store damaged: " + text;
    case ArkErrorKind::NotUnlocked:
    case ArkErrorKind::Hardware:
    case ArkErrorKind::CorruptKey:
    case ArkErrorKind::Internal:
      return "ARK operation failed";
  }
  return "ARK operation failed";
}

ArkResult<void> validate_pin(std::span<const std::uint8_t> pin) {
  const auto policy = [](std::string text) {
    return std::unexpected(error(ArkErrorKind::PinPolicy, std::move(text)));
  };
  if (pin.size() < kPinMin)
    return policy("PIN must be at least " + std::to_string(kPinMin) + " digits");
  if (pin.size() > kPinMax)
    return policy("PIN must be at most " + std::to_string(kPinMax) + " digits");
  if (!std::all_of(pin.begin(), pin.end(), [](std::uint8_t c) { return c >= '0' && c <= '9'; })) {
    return policy("PIN must contain only digits");
  }
  bool same = true, rising = true, falling = true;
  for (std::size_t i = 1; i < pin.size(); ++i) {
    same = same && pin[i] == pin[i - 1];
    rising = rising && pin[i] == pin[i - 1] + 1;
    falling = falling && pin[i] + 1 == pin[i - 1];
  }
  if (same || rising || falling)
    return policy("PIN is too simple (avoid sequences or repeated digits)");
  return {};
}

vk::crypto::Argon2idParams pin_key_params(std::uint32_t iterations) {
  vk::crypto::Argon2idParams params;
  params.output_length = 32;
  params.memory_kib = pin_memory_kib();
  params.iterations = iterations;
  params.parallelism = 4;
  return params;
}

ArkResult<SecretBuffer> derive_pin_key(std::span<const std::uint8_t> pin,
                                       std::span<const std::uint8_t> salt,
                                       std::uint32_t iterations) {
  return derive_pin_key(pin, salt, iterations, vk::crypto::argon2::Memory{});
}

ArkResult<SecretBuffer> derive_pin_key(std::span<const std::uint8_t> pin,
                                       std::span<const std::uint8_t> salt, std::uint32_t iterations,
                                       vk::crypto::argon2::Memory prepared) {
  SecretBuffer password = vk::memory::alloc_secret_buffer(kPinPrefix.size() + pin.size());
  std::copy(kPinPrefix.begin(), kPinPrefix.end(), password.data());
  std::copy(pin.begin(), pin.end(), password.data() + kPinPrefix.size());
  auto key = vk::crypto::argon2id_derive(password.bytes(), salt, pin_key_params(iterations),
                                         std::move(prepared));
  if (!key) return std::unexpected(internal(vk::crypto::format_crypto_error(key.error())));
  return std::move(*key);
}

std::optional<std::uint64_t> time_pin_derivation(std::span<const std::uint8_t> pin,
                                                 std::span<const std::uint8_t> salt,
                                                 std::uint32_t passes) {
  auto memory = vk::crypto::prepare_argon2id_memory(pin_key_params(passes));
  memory.wait();
  const auto start = std::chrono::steady_clock::now();
  if (!derive_pin_key(pin, salt, passes, std::move(memory))) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
}

std::uint32_t next_pin_iteration_count(std::uint32_t count, std::uint64_t elapsed_ms) {
  constexpr std::uint64_t kTargetMs = 8000;
  // Whole-number arithmetic: the factor 8000 / ms held in a double rounded exact quotients
  // (11 passes at 3520 ms) up to a whole pass too many.
  const std::uint64_t ms = std::max<std::uint64_t>(elapsed_ms, 1);
  const std::uint64_t current = count;
  std::uint64_t next = 0;
  if (kTargetMs * 5 < ms * 6) {
    next = (current * 6 + 4) / 5;  // factor raised to 1.2
  } else if (kTargetMs > ms * 4) {
    next = current * 4;  // factor cut to 4.0
  } else {
    next = (current * kTargetMs + ms - 1) / ms;
  }
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(next, 8, 96));
}

std::uint32_t calibrate_pin_iterations(
    const std::function<std::optional<std::uint64_t>(std::uint32_t passes)>& timed_derive) {
  constexpr std::uint64_t kTargetMs = 8000;
  std::uint32_t count = 8;
  auto elapsed = timed_derive(count);
  if (!elapsed || *elapsed >= kTargetMs) return 8;
  for (int step = 0;; ++step) {
    count = next_pin_iteration_count(count, *elapsed);
    if (step == 2) return count;
    elapsed = timed_derive(count);
    if (!elapsed) return 8;
    if (*elapsed >= kTargetMs) return count;
  }
}

std::uint64_t system_clock_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::unique_ptr<ArkBackend> make_tpm_ark_backend(std::optional<std::filesystem::path> blob_path,
                                                 ArkClock clock) {
  return std::make_unique<TpmArkBackend>(std::move(blob_path), std::move(clock));
}

std::unique_ptr<ArkBackend> make_none_ark_backend() {
  return std::make_unique<NoneArkBackend>();
}

std::unique_ptr<ArkBackend> open_ark_backend(ArkClock clock) {
  if (get_seal_backend_override()) return make_tpm_ark_backend(ark_blob_path(), std::move(clock));
  auto context = open_tpm_context();
  if (!context || !is_tpm_context_usable(*context)) return make_none_ark_backend();
  drop_tpm_context_handle(*context);
  return make_tpm_ark_backend(ark_blob_path(), std::move(clock));
}

#if defined(VORNAKITE_TEST_HOOKS)
namespace testing {
namespace {
std::mutex g_stop_mutex;
std::string g_stop_step;
}  // namespace

void set_pin_check_stop(std::string_view step) {
  std::lock_guard lock(g_stop_mutex);
  g_stop_step.assign(step);
}

void reach_pin_check_step(std::string_view step) {
  std::lock_guard lock(g_stop_mutex);
  if (!g_stop_step.empty() && g_stop_step == step) _exit(kPinCheckStopStatus);
}

void set_pin_kdf_test_cost(std::uint32_t memory_kib, std::uint32_t passes) {
  g_memory_kib.store(memory_kib == 0 ? kShippedMemoryKib : memory_kib);
  g_fixed_passes.store(passes);
}
}  // namespace testing
#endif

}  // namespace vk::hardware
