// The PIN unlock, the kept PIN, the PIN set-up and policy, and the PIN change.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <string>

#include "auth/auth_commands.hpp"
#include "services/sign_in/login_steps.hpp"
#include "auth/pin_forms.hpp"
#include "services/sign_in/pin_records.hpp"
#include "services/sign_in/session_keys.hpp"
#include "vk/app/clipboard_service.hpp"
#include "vk/app/pin_attempt_record.hpp"
#include "vk/app/pin_lockout.hpp"
#include "vk/app/runtime.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/app/startup.hpp"
#include "vk/base/byte_order.hpp"
#include "vk/base/try.hpp"
#include "vk/codec/utf8.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/hardware/nv_counter.hpp"

namespace vk::app {
namespace {

using json = nlohmann::ordered_json;
using vk::hardware::ArkBackend;
using vk::hardware::ArkBackendError;
using vk::hardware::ArkErrorKind;

constexpr std::string_view kNoPin = "No PIN stored or PIN expired. Please re-enter your PIN.";
constexpr std::string_view kPoisonMarker = "VK-POISON";
constexpr std::string_view kRollbackLabel = "VK-ROLLBACK";

AppError locked_out_error(std::uint64_t seconds) {
  return AppError::validation("Locked out for " + std::to_string(seconds) + " seconds");
}

AppError backend_error(const ArkBackendError& error) {
  return AppError::internal(error.message());
}

// Runs `fn(backend)` on the blocking pool under the manager lock (Argon2id takes seconds). The
// outer error is the state's (poisoned lock); the inner one the backend's own answer.
template <typename F>
auto run_on_backend(AppState& state, F fn)
    -> std::expected<std::invoke_result_t<F, ArkBackend&>, AppError> {
  using R = std::invoke_result_t<F, ArkBackend&>;
  using Out = std::expected<R, AppError>;
  auto job = [&state, &fn]() -> Out {
    auto manager = state.ark_manager.lock();
    if (!manager) return std::unexpected(std::move(manager.error()));
    if (!**manager) {
      return Out(std::in_place,
                 std::unexpected(ArkBackendError{ArkErrorKind::Unavailable, {}, 0, {}}));
    }
    return Out(std::in_place, fn(***manager));
  };
  return shared_runtime().spawn_blocking(job).get();
}

// Every backend refusal is an internal error at the command boundary.
template <typename T>
std::expected<T, AppError> flatten(std::expected<vk::hardware::ArkResult<T>, AppError> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (!*outcome) return std::unexpected(backend_error(outcome->error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(**outcome);
  }
}

// ---- Unlock -------------------------------------------------------------------------------------

SecretBuffer concat_secret(std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::size_t n = 0;
  for (auto p : parts) n += p.size();
  SecretBuffer out = vk::memory::alloc_secret_buffer(n);
  std::size_t at = 0;
  for (auto p : parts) {
    std::copy(p.begin(), p.end(), out.data() + at);
    at += p.size();
  }
  return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// BLAKE3 of the parts, kept in locked memory.
SecretBuffer poisoned_pin(std::initializer_list<std::span<const std::uint8_t>> parts) {
  SecretBuffer input = concat_secret(parts);
  auto digest = vk::crypto::blake3_hash(input.bytes());
  SecretBuffer out = vk::memory::copy_secret_from_slice(digest);
  vk::memory::secure_zero(digest.data(), digest.size());
  return out;
}

// Where an attempt is counted: with a login payload outside a decoy session also in the picture;
// in a decoy session with a payload only in memory, which leaves the chip alone; otherwise (no
// picture open yet) in memory and in the chip's counter, so that the sign-in finds every wrong PIN.
struct AttemptPath {
  bool picture = false;
  bool chip = false;
};

std::expected<AttemptPath, AppError> attempt_path(AppState& state) {
  bool has_payload = false;
  {
    auto payload = state.login_stego_payload.lock();
    if (!payload) return std::unexpected(std::move(payload.error()));
    has_payload = (*payload)->has_value();
  }
  bool decoy = false;
  {
    auto flag = state.is_decoy_session.lock();
    if (!flag) return std::unexpected(std::move(flag.error()));
    decoy = **flag;
  }
  return AttemptPath{has_payload && !decoy, !(has_payload && decoy)};
}

// A wrong PIN, counted in the chip's counter and the attempt record before it was checked
// (`advanced` is the counter's value after that advance), now counted in memory and, on the
// picture's path, in the login picture.
AppError count_wrong_pin(AppState& state, AttemptPath path, std::optional<std::uint64_t> advanced) {
  bool locked = false;
  std::uint64_t wait = 0;
  // Counted in memory before the picture is written: a picture that cannot be written (a full
  // disk, a folder made read-only) must not let a wrong PIN go uncounted.
  {
    auto record = state.lockout.lock();
    if (!record) return std::move(record.error());
    register_failed_attempt(**record, state.clock.wall(), state.clock.boot());
    const auto left = record_lockout_left(**record, state.clock.wall(), state.clock.boot());
    locked = left.has_value();
    wait = left ? whole_seconds(*left) : 0;
  }
  if (path.picture && advanced) {
    auto outcome = persist_failed_pin_attempt(state, *advanced);
    if (!outcome) return std::move(outcome.error());
    locked = outcome->locked;
    wait = outcome->delay_secs;
  }
  // The backend counts on its own; its lockout is mirrored onto the boot clock right away.
  (void)backend_lockout_left(state);
  if (locked) return locked_out_error(wait);
  return AppError::internal("Invalid PIN");
}

std::expected<json, AppError> derive_key_with_stored_pin(AppState& state, AppHandle* app) {
  VK_TRY(ensure_hardware_login_factor(state, app));
  auto pin = take_pending_pin(state);
  if (!pin) return std::unexpected(AppError::validation(std::string(kNoPin)));
  if (!vk::codec::is_valid_utf8(pin->view())) {
    return std::unexpected(AppError::internal("Invalid PIN encoding"));
  }
  const auto started = std::chrono::steady_clock::now();
  vk::app::trace_startup_step("pin check: started");
  auto required = check_hardware_login_confirmation(state);
  if (!required) return std::unexpected(std::move(required.error()));

  // A running lockout (the memory record's or the backend's own) refuses before the backend is
  // asked: nothing is counted and the PIN is wiped with `pin`.
  auto running = running_pin_lockout(state);
  if (!running) return std::unexpected(std::move(running.error()));
  if (*running) return std::unexpected(locked_out_error(whole_seconds(**running)));

  SecretBuffer working = std::move(*pin);

  // A login picture put back from an older copy: its stored counter lies above the chip's.
  bool tampered = false;
  {
    auto flag = state.manipulation_permanent.lock();
    if (!flag) return std::unexpected(std::move(flag.error()));
    tampered = **flag;
  }
  std::optional<std::array<std::uint8_t, 32>> fingerprint;
  if (!tampered) {
    auto payload = state.login_stego_payload.lock();
    if (!payload) return std::unexpected(std::move(payload.error()));
    if (**payload) {
      const std::uint64_t stored = (**payload)->hardware_counter_at_success.value_or(0);
      if (auto current = read_hardware_counter_ensured(); current && stored > *current) {
        {
          auto flag = state.manipulation_permanent.lock();
          if (!flag) return std::unexpected(std::move(flag.error()));
          **flag = true;
        }
        {
          auto audit = state.security_audit.lock();
          if (!audit) return std::unexpected(std::move(audit.error()));
          **audit = SecurityAuditRecord{*current, stored, 0, true};
        }
        std::vector<std::uint8_t> counts;
        vk::base::append_le64(counts, stored);
        vk::base::append_le64(counts, *current);
        fingerprint =
            vk::crypto::blake3_hash(concat_secret({bytes_of(kRollbackLabel), counts}).bytes());
      }
    }
  }
  // Once tampering is known no PIN opens the vault, and every attempt counts as a wrong one.
  if (tampered) {
    working = poisoned_pin({bytes_of(kPoisonMarker), working.bytes()});
  } else if (fingerprint) {
    working = poisoned_pin({bytes_of(kPoisonMarker), *fingerprint, working.bytes()});
  }

  // Count before the PIN is checked: the backend's own record, then the chip's counter and the
  // attempt record take the attempt as a wrong PIN before the PIN is examined, and only a right
  // PIN takes it back (the success recorded afterwards). A process ended at any moment of the
  // check leaves the guess counted.
  auto path = attempt_path(state);
  if (!path) return std::unexpected(std::move(path.error()));
  std::optional<AppError> uncounted;
  std::optional<std::uint64_t> advanced;
  auto unlocked = run_on_backend(state, [&](ArkBackend& backend) {
    const vk::hardware::BeforePinCheck count_on_chip = [&]() -> vk::hardware::ArkResult<void> {
      if (!path->chip) return {};
      std::optional<std::uint64_t> value;
      if (read_hardware_counter_ensured()) {
        if (auto moved = vk::hardware::advance_hardware_counter()) value = *moved;
      }
      if (!value) {
        uncounted = counter_unavailable_error();
        return std::unexpected(ArkBackendError{ArkErrorKind::Unavailable, {}, 0, {}});
      }
      vk::hardware::pin_check_step(vk::hardware::pin_check::kCounterAdvanced);
      record_durable_pin_failure(state, backend, *value);
      vk::hardware::pin_check_step(vk::hardware::pin_check::kRecordWritten);
      advanced = value;
      vk::app::trace_startup_step("pin check: attempt counted");
      return {};
    };
    auto answer = backend.unlock_counted(working.bytes(), count_on_chip);
    // Between the two stamps: the PIN's key derivation and the chip's unseal of the record.
    vk::app::trace_startup_step("pin check: derivation and unseal done");
    return answer;
  });
  { SecretBuffer wiped = std::move(working); }
  // Not checked: the chip's counter could not count the attempt.
  if (uncounted) return std::unexpected(std::move(*uncounted));
  if (!unlocked) return std::unexpected(std::move(unlocked.error()));
  vk::hardware::pin_check_step(vk::hardware::pin_check::kAnswered);
  if (!*unlocked) {
    const ArkBackendError& refusal = unlocked->error();
    if (refusal.kind == ArkErrorKind::InvalidPin) {
      return std::unexpected(count_wrong_pin(state, *path, advanced));
    }
    if (refusal.kind == ArkErrorKind::LockedOut) {
      // The backend's own lockout is a lockout like any other: its text, not counted again.
      (void)backend_lockout_left(state);
      return std::unexpected(locked_out_error(refusal.remaining_secs));
    }
    return std::unexpected(backend_error(refusal));
  }
  SecretBuffer key = std::move(**unlocked);

  auto mirror =
      attach_secret_error_context(vk::memory::clone_secret_from_slice(key.bytes()), "ARK mirror");
  if (!mirror) {
    relock_app_root_key(state);
    return std::unexpected(std::move(mirror.error()));
  }
  store_unlocked_ark(state, std::move(*mirror));
  SecretBuffer root = std::move(key);

  bool decoy = false;
  {
    auto flag = state.is_decoy_session.lock();
    if (!flag) return std::unexpected(std::move(flag.error()));
    decoy = **flag;
  }
  bool login_sealed = false;
  bool credential_sealed = false;
  bool has_payload = false;
  {
    auto payload = state.login_stego_payload.lock();
    if (!payload) return std::unexpected(std::move(payload.error()));
    if (**payload) {
      has_payload = true;
      login_sealed = (**payload)->login_stego_sealed;
      for (const auto& c : (**payload)->fido2_credentials) credential_sealed |= c.sealed;
    }
  }
  std::expected<SecretBuffer, AppError> classical = std::unexpected(AppError::internal(""));
  {
    auto seal = state.login_stego_seal_secret.lock();
    if (!seal) return std::unexpected(std::move(seal.error()));
    classical = derive_classical_session_key(root, decoy, login_sealed, credential_sealed, **seal);
  }
  if (!classical) return std::unexpected(std::move(classical.error()));
  auto checked = attach_secret_error_context(std::move(*classical), "classical key");
  if (!checked) {
    relock_app_root_key(state);
    return std::unexpected(std::move(checked.error()));
  }
  {
    auto crypto = state.crypto.lock();
    if (!crypto) return std::unexpected(std::move(crypto.error()));
    (*crypto)->classical_key.reset();
    (*crypto)->classical_key = std::move(*checked);
  }
  if (has_payload) {
    VK_TRY(unseal_login_entries(state));
  }
  vk::app::trace_startup_step("pin check: entries unsealed");
  auto hydra = ensure_hydra_keys(state);
  if (!hydra) return std::unexpected(std::move(hydra.error()));
  vk::app::trace_startup_step("pin check: post-quantum keys ready");
  // `advanced` is this check's own step of the counter; a check the chip did not count has none.
  VK_TRY(reset_after_pin_unlock(state, advanced));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  vk::app::trace_startup_step("pin check: answered");
  json out = json::object();
  out["success"] = true;
  out["durationMs"] = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  out["hardwareKeyRequired"] = *required;
  out["hydraInitialized"] = *hydra;
  return out;
}

// ---- Set-up -------------------------------------------------------------------------------------

std::expected<json, AppError> setup_pin(AppState& state, SecretBuffer pin) {
  // The outer error is the backend's, the inner one the attempt record's.
  using Recorded = std::expected<void, AppError>;
  auto created = flatten(run_on_backend(
      state, [&state, &pin](ArkBackend& backend) -> vk::hardware::ArkResult<Recorded> {
        if (backend.is_initialized()) {
          return std::unexpected(ArkBackendError{ArkErrorKind::AlreadyInitialized, {}, 0, {}});
        }
        // Wrong PINs count from the chip's counter as it stands now. The record's file must be
        // writable before the PIN exists: a PIN without a record would count every advance the
        // counter ever made (a new counter on a used chip starts at the highest value any counter
        // held), a lockout of up to a day with no wrong PIN.
        auto counter = read_hardware_counter_ensured();
        if (!counter) return Recorded(std::unexpected(counter_unavailable_error()));
        if (!pin_attempt_record_writable()) {
          return Recorded(std::unexpected(AppError::internal("PIN attempt record write failed")));
        }
        auto record = backend.initialize(pin.bytes());
        if (!record) return std::unexpected(record.error());
        // The record is bound to the key the set-up has just sealed. Its file could be written a
        // moment ago; should it fail now, the next start counts every advance of the counter.
        (void)record_durable_pin_success(state, backend, *counter, PinSuccess::signed_in);
        return Recorded{};
      }));
  { SecretBuffer wiped = std::move(pin); }
  if (!created) return std::unexpected(std::move(created.error()));
  if (!*created) return std::unexpected(std::move(created->error()));

  std::optional<SecretBuffer> first;
  std::optional<SecretBuffer> second;
  {
    auto manager = state.ark_manager.lock();
    if (!manager) return std::unexpected(std::move(manager.error()));
    if (**manager) {
      if (auto cached = (**manager)->session_ark(); cached && *cached) {
        first = vk::memory::clone_secret_from_slice((*cached)->bytes());
        second = vk::memory::clone_secret_from_slice((*cached)->bytes());
      }
    }
  }
  if (first) {
    auto mirror = attach_secret_error_context(std::move(*first), "ARK mirror (setup)");
    if (!mirror) return std::unexpected(std::move(mirror.error()));
    store_unlocked_ark(state, std::move(*mirror));
    set_entry_plane_flag(state, true);
    auto classical = attach_secret_error_context(std::move(*second), "classical key (setup)");
    if (!classical) return std::unexpected(std::move(classical.error()));
    auto crypto = state.crypto.lock();
    if (!crypto) return std::unexpected(std::move(crypto.error()));
    (*crypto)->classical_key.reset();
    (*crypto)->classical_key = std::move(*classical);
  }
  (void)ensure_hydra_keys(state);  // the set-up stands without them; the unlock makes them
  return json(nullptr);
}

}  // namespace

// ---- Bodies -------------------------------------------------------------------------------------

void store_pin_for_derivation_command(CommandContext& ctx) {
  auto pin = ctx.args.take_secret_text("pin");
  if (!pin) return ctx.answer_args_error(std::move(pin.error()));
  if (auto form = check_unlock_pin_form(pin->view()); !form) {
    return ctx.answer(std::unexpected(std::move(form.error())));
  }
  AppState& state = *ctx.state;
  store_pending_pin(state, pin->bytes(), kPendingPinLifetimeSecs);
  auto confirmed = state.hardware_login_confirmed.lock();
  if (!confirmed) return ctx.answer(std::unexpected(std::move(confirmed.error())));
  **confirmed = false;
  ctx.answer(json(nullptr));
}

void derive_key_with_stored_pin_command(CommandContext& ctx) {
  ctx.answer(derive_key_with_stored_pin(*ctx.state, ctx.app.get()));
}

void clear_pending_pin_command(CommandContext& ctx) {
  forget_pending_pin(*ctx.state);
  ctx.answer(json(nullptr));
}

void change_pin_command(CommandContext& ctx) {
  auto old_pin = ctx.args.take_secret_text("oldPin");
  if (!old_pin) return ctx.answer_args_error(std::move(old_pin.error()));
  auto new_pin = ctx.args.take_secret_text("newPin");
  if (!new_pin) return ctx.answer_args_error(std::move(new_pin.error()));
  AppState& state = *ctx.state;
  if (auto guard = require_unlocked(state); !guard) {
    return ctx.answer(std::unexpected(std::move(guard.error())));
  }
  {
    auto decoy = state.is_decoy_session.lock();
    if (!decoy) return ctx.answer(std::unexpected(std::move(decoy.error())));
    if (**decoy) return ctx.answer(std::unexpected(AppError::validation("Operation unavailable.")));
  }
  if (auto form = check_pin_format(old_pin->view()); !form) {
    return ctx.answer(std::unexpected(std::move(form.error())));
  }
  if (auto form = check_pin_format(new_pin->view()); !form) {
    return ctx.answer(std::unexpected(std::move(form.error())));
  }
  auto changed = flatten(run_on_backend(state, [&](ArkBackend& backend) {
    return backend.change_ark_pin(old_pin->bytes(), new_pin->bytes());
  }));
  { SecretBuffer a = std::move(*old_pin), b = std::move(*new_pin); }
  if (!changed) return ctx.answer(std::unexpected(std::move(changed.error())));
  lock_and_wipe_serialized(state);
  if (ctx.clipboard) clear_clipboard_serialized(*ctx.clipboard);
  ctx.answer(json(nullptr));
}

void setup_pin_command(CommandContext& ctx) {
  auto pin = ctx.args.take_secret_text("pin");
  if (!pin) return ctx.answer_args_error(std::move(pin.error()));
  ctx.answer(setup_pin(*ctx.state, std::move(*pin)));
}

void validate_pin_format_command(CommandContext& ctx) {
  auto pin = ctx.args.take_secret_text("pin");
  if (!pin) return ctx.answer_args_error(std::move(pin.error()));
  AppState& state = *ctx.state;
  auto manager = state.ark_manager.lock();
  if (!manager) return ctx.answer(std::unexpected(std::move(manager.error())));
  if (!**manager || !(**manager)->is_initialized()) {
    return ctx.answer(std::unexpected(AppError::internal("ARK not initialized")));
  }
  const bool ok = pin->size() >= kPolicyMinDigits && pin->size() <= kPolicyMaxDigits &&
                  std::all_of(pin->bytes().begin(), pin->bytes().end(),
                              [](std::uint8_t c) { return c >= '0' && c <= '9'; });
  ctx.answer(json(ok));
}

void validate_new_pin_policy_command(CommandContext& ctx) {
  auto pin = ctx.args.take_secret_text("pin");
  if (!pin) return ctx.answer_args_error(std::move(pin.error()));
  const auto reason = new_pin_policy_refusal(pin->view());
  json out = json::object();
  out["valid"] = !reason.has_value();
  out["reason"] = reason && !reason->empty() ? json(*reason) : json(nullptr);
  out["minDigits"] = kPolicyMinDigits;
  out["maxDigits"] = kPolicyMaxDigits;
  ctx.answer(std::move(out));
}

}  // namespace vk::app
