// The kill code and the duress password. Both setters demand the current password and refuse a
// new secret that equals the master password, the other secret or lies within two edits of the
// current password. Cheap checks answer at once; then both key derivations run whatever the
// outcome, and the decision is answered no sooner than the end of a fixed window, so that the
// answer's timing tells nothing about which check failed.
//
// In a decoy session the holder of the duress password must learn nothing about the real vault:
// the current password is compared with the duress verifier alone, nothing is compared with the
// master password's hash or the kill code, and only the decoy record's flags change.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "settings/settings_commands.hpp"
#include "vk/app/kdf_check.hpp"
#include "vk/app/kill_code.hpp"
#include "vk/app/login_carrier.hpp"
#include "vk/app/runtime.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/base/try.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/hardware/tpm_context.hpp"
#include "vk/memory/secret_buffer.hpp"
#include "vk/stegoseal/attempt_key.hpp"

namespace vk::app {

namespace {

using json = nlohmann::ordered_json;
using vk::auth::LoginStegoPayloadV1;
using vk::memory::SecretBuffer;

constexpr std::size_t kMinSecretBytes = 8;
constexpr std::size_t kSimilarityByteLimit = 512;

std::mutex& probe_mutex() {
  static std::mutex m;
  return m;
}
SealProviderProbe& probe_slot() {
  static SealProviderProbe probe;
  return probe;
}

bool seal_provider_available() {
  SealProviderProbe probe;
  {
    std::lock_guard lock(probe_mutex());
    probe = probe_slot();
  }
  if (probe) return probe();
  return vk::hardware::detect_seal_provider().has_value();
}

// What the payload lends to the checks; the hashes are copies wiped on release.
struct VerifierCopy {
  vk::crypto::Argon2idParams params;
  Digest32 salt{};
  Digest32 real_hash{};
  std::optional<Digest32> duress_hash;
  ~VerifierCopy() {
    vk::memory::secure_zero(salt.data(), salt.size());
    vk::memory::secure_zero(real_hash.data(), real_hash.size());
    if (duress_hash) vk::memory::secure_zero(duress_hash->data(), duress_hash->size());
  }
};

std::expected<VerifierCopy, AppError> copy_verifiers(AppState& state) {
  auto payload = lock_login_stego_payload(state);
  if (!payload) return std::unexpected(std::move(payload.error()));
  if (!**payload) return std::unexpected(AppError::internal("No login payload available"));
  const LoginStegoPayloadV1& p = ***payload;
  VerifierCopy v;
  v.params.output_length = 32;
  v.params.memory_kib = p.argon2.memory_kib;
  v.params.iterations = p.argon2.iterations;
  v.params.parallelism = p.argon2.parallelism;
  std::copy(p.real_salt.begin(), p.real_salt.end(), v.salt.begin());
  std::copy(p.real_hash.begin(), p.real_hash.end(), v.real_hash.begin());
  if (p.duress) {
    v.duress_hash.emplace();
    std::copy(p.duress->hash.begin(), p.duress->hash.end(), v.duress_hash->begin());
  }
  return v;
}

std::expected<bool, AppError> read_decoy_flag(AppState& state) {
  auto flag = lock_bool_member(state.is_decoy_session);
  if (!flag) return std::unexpected(std::move(flag.error()));
  return **flag;
}

// The size of the open login picture; 0 without a path or readable metadata.
std::uint64_t carrier_file_size(AppState& state) {
  std::string path;
  {
    auto session = lock_session(state);
    if (!session || !**session || !(**session)->path) return 0;
    path.assign((**session)->path->view());
  }
  struct stat st{};
  const bool ok = ::stat(path.c_str(), &st) == 0;
  vk::memory::secure_zero(path.data(), path.capacity());
  return ok ? static_cast<std::uint64_t>(st.st_size) : 0;
}

bool hashes_equal(const Digest32& a, const std::optional<Digest32>& b) {
  return b.has_value() && constant_time_equal(a, *b);
}

// The verdicts of one setter, all computed before the window opens.
struct Verdicts {
  bool current_ok = false;
  bool too_similar = false;
  bool equals_real = false;
  bool equals_duress = false;
  Digest32 new_hash{};                     // Argon2id of the new secret
  std::optional<Digest32> digest;          // keyed digest of the new secret
  std::optional<Digest32> verify_key;      // kill code only
  ~Verdicts() {
    vk::memory::secure_zero(new_hash.data(), new_hash.size());
    if (digest) vk::memory::secure_zero(digest->data(), digest->size());
  }
};

// The two derivations and the comparisons, on the blocking pool. `decoy` keeps every comparison
// to the decoy session's own verifier.
std::expected<std::unique_ptr<Verdicts>, AppError> judge(const VerifierCopy& v, bool decoy,
                                                         SecretBuffer& secret,
                                                         SecretBuffer& current,
                                                         std::optional<Digest32> carrier_handle) {
  auto verdicts = std::make_unique<Verdicts>();
  // 1: the current password.
  {
    std::expected<bool, AppError> matched;
    if (decoy) {
      // Only the duress verifier: a decoy session has no business with the master password.
      const Digest32 none{};
      matched = kdf_hash_equals(v.params, v.salt, v.duress_hash ? *v.duress_hash : none,
                                current.view());
      if (matched && !v.duress_hash) matched = false;
    } else {
      std::optional<std::span<const std::uint8_t>> second;
      if (v.duress_hash) second = std::span<const std::uint8_t>(*v.duress_hash);
      matched = kdf_hash_equals(v.params, v.salt, v.real_hash, second, current.view());
    }
    if (!matched) return std::unexpected(std::move(matched.error()));
    verdicts->current_ok = *matched;
  }
  verdicts->too_similar = is_too_similar(secret.view(), current.view());
  current = SecretBuffer{};
  // 2: the new secret.
  auto derived = vk::crypto::argon2id_derive(secret.bytes(), v.salt, v.params);
  if (!derived || derived->size() != 32) {
    secret = SecretBuffer{};
    return std::unexpected(AppError::internal("KDF failed"));
  }
  std::copy(derived->bytes().begin(), derived->bytes().end(), verdicts->new_hash.begin());
  derived = SecretBuffer{};
  auto digest = kill_code_digest(secret.bytes());
  secret = SecretBuffer{};
  if (!digest) return std::unexpected(std::move(digest.error()));
  verdicts->digest = *digest;
  if (!decoy) verdicts->equals_real = constant_time_equal(verdicts->new_hash, v.real_hash);
  verdicts->equals_duress = hashes_equal(verdicts->new_hash, v.duress_hash);
  if (carrier_handle) {
    verdicts->verify_key = vk::stegoseal::derive_stegoseal_verify_key(
        std::span<const std::uint8_t, 32>(verdicts->new_hash),
        std::span<const std::uint8_t, 32>(*carrier_handle));
  }
  return verdicts;
}

std::optional<Digest32> open_carrier_handle(AppState& state) {
  auto v2 = lock_login_stego_v2_session(state);
  if (!v2 || !**v2) return std::nullopt;
  return (**v2)->carrier_handle;
}

// Answers `result` once the window that started at `start` has passed on the state's clock.
void answer_after_window(CommandContext& ctx, MonotonicInstant start, std::uint32_t seconds,
                         std::expected<json, AppError> result) {
  auto responder = ctx.responder;
  auto state = ctx.state;
  auto shared = std::make_shared<std::expected<json, AppError>>(std::move(result));
  shared_runtime().spawn_at(
      start + std::chrono::seconds(seconds), [state] { return state->clock.monotonic(); },
      [responder, shared] {
        if (*shared) {
          responder->resolve(std::move(**shared));
        } else {
          responder->reject(app_error_to_json(std::move(shared->error())));
        }
      });
}

struct SetterInputs {
  SecretBuffer secret;
  SecretBuffer current;
};

std::optional<SetterInputs> take_inputs(CommandContext& ctx, std::string_view secret_key) {
  auto secret = ctx.args.take_secret_text(secret_key);
  if (!secret) {
    ctx.args.wipe_texts();
    ctx.answer_args_error(std::move(secret.error()));
    return std::nullopt;
  }
  auto current = ctx.args.take_secret_text("currentPassword");
  ctx.args.wipe_texts();
  if (!current) {
    ctx.answer_args_error(std::move(current.error()));
    return std::nullopt;
  }
  return SetterInputs{std::move(*secret), std::move(*current)};
}

// The checks that answer at once; on success the verifier copy and the session kind.
std::expected<std::pair<VerifierCopy, bool>, AppError> early_checks(
    AppState& state, const SecretBuffer& secret, std::string_view too_short) {
  VK_TRY(require_unlocked(state));
  VK_TRY(ensure_write_allowed(state));
  if (secret.size() < kMinSecretBytes) {
    return std::unexpected(AppError::validation(std::string(too_short)));
  }
  auto decoy = read_decoy_flag(state);
  if (!decoy) return std::unexpected(std::move(decoy.error()));
  auto verifiers = copy_verifiers(state);
  if (!verifiers) return std::unexpected(std::move(verifiers.error()));
  return std::pair<VerifierCopy, bool>(std::move(*verifiers), *decoy);
}

std::expected<std::unique_ptr<Verdicts>, AppError> judge_on_pool(
    const VerifierCopy& v, bool decoy, SetterInputs& inputs, std::optional<Digest32> handle) {
  return shared_runtime()
      .spawn_blocking([&] { return judge(v, decoy, inputs.secret, inputs.current, handle); })
      .get();
}

std::expected<json, AppError> decide_kill_code(AppState& state, bool decoy, const Verdicts& v) {
  if (!v.current_ok) return std::unexpected(AppError::validation("CURRENT_PASSWORD_INVALID"));
  if (v.equals_real) {
    return std::unexpected(AppError::validation("Kill code must differ from the real password"));
  }
  if (v.equals_duress) {
    return std::unexpected(
        AppError::validation("Kill code must differ from the duress password"));
  }
  if (v.too_similar) return std::unexpected(AppError::validation("KILL_CODE_TOO_SIMILAR"));
  if (decoy) {
    auto settings = lock_decoy_settings(state);
    if (!settings) return std::unexpected(std::move(settings.error()));
    (*settings)->kill_code_active = true;
    return json(nullptr);
  }
  // The picture first, the digest after: a failed save leaves the kill code as it was. The
  // carrier operation is taken before `kill_code_hash`, the order the sign-in keeps.
  auto operation = lock_login_stego_carrier_operation(state);
  if (!operation) return std::unexpected(std::move(operation.error()));
  auto held = lock_digest_member(state.kill_code_hash);
  if (!held) return std::unexpected(std::move(held.error()));
  if (v.verify_key) {
    const Digest32 key = *v.verify_key;
    auto saved = save_login_payload_holding(
        state, *operation, [key](LoginStegoPayloadV1& payload) -> std::expected<void, AppError> {
          payload.kill_verify_key = key;
          return {};
        });
    if (!saved) return std::unexpected(std::move(saved.error()));
  }
  **held = *v.digest;
  return json(nullptr);
}

std::expected<json, AppError> decide_duress(AppState& state, bool decoy, const Verdicts& v) {
  if (!v.current_ok) return std::unexpected(AppError::validation("CURRENT_PASSWORD_INVALID"));
  if (v.equals_real) {
    return std::unexpected(
        AppError::validation("Duress password must differ from the real password"));
  }
  if (v.too_similar) return std::unexpected(AppError::validation("DURESS_PASSWORD_TOO_SIMILAR"));
  if (decoy) {
    auto settings = lock_decoy_settings(state);
    if (!settings) return std::unexpected(std::move(settings.error()));
    (*settings)->duress_active = true;
    return json(nullptr);
  }
  // The kill code stays held until the new verifier is written, so that a kill code set
  // meanwhile cannot equal it.
  auto operation = lock_login_stego_carrier_operation(state);
  if (!operation) return std::unexpected(std::move(operation.error()));
  auto held = lock_digest_member(state.kill_code_hash);
  if (!held) return std::unexpected(std::move(held.error()));
  if (hashes_equal(*v.digest, **held)) {
    return std::unexpected(
        AppError::validation("Duress password must differ from the kill code"));
  }
  const Digest32 hash = v.new_hash;
  auto saved = save_login_payload_holding(
      state, *operation, [hash](LoginStegoPayloadV1& payload) -> std::expected<void, AppError> {
        const auto salt = payload.real_salt;
        if (payload.duress) {
          vk::memory::secure_zero(payload.duress->hash.data(), payload.duress->hash.size());
          vk::memory::secure_zero(payload.duress->salt.data(), payload.duress->salt.size());
        }
        vk::auth::DuressAuthV1 record;
        std::copy(hash.begin(), hash.end(), record.hash.begin());
        std::copy(salt.begin(), salt.end(), record.salt.begin());
        payload.duress = record;
        return {};
      });
  if (!saved) return std::unexpected(std::move(saved.error()));
  return json(nullptr);
}

enum class SecretKind { KillCode, Duress };

void run_setter(CommandContext& ctx, SecretKind kind) {
  const bool kill = kind == SecretKind::KillCode;
  auto inputs = take_inputs(ctx, kill ? "killCode" : "duressPassword");
  if (!inputs) return;
  AppState& state = *ctx.state;
  auto early = early_checks(state, inputs->secret, kill ? "Code too short" : "Password too short");
  if (!early) {
    ctx.answer(std::unexpected(std::move(early.error())));
    return;
  }
  const bool decoy = early->second;
  std::optional<Digest32> handle;
  if (kill && !decoy) handle = open_carrier_handle(state);
  auto verdicts = judge_on_pool(early->first, decoy, *inputs, handle);
  if (!verdicts) {
    ctx.answer(std::unexpected(std::move(verdicts.error())));
    return;
  }
  const MonotonicInstant start = state.clock.monotonic();
  const std::uint32_t window =
      kill ? secret_change_time_budget(state, true) : secret_change_time_budget(state, false);
  auto result = kill ? decide_kill_code(state, decoy, **verdicts)
                     : decide_duress(state, decoy, **verdicts);
  answer_after_window(ctx, start, window, std::move(result));
}

}  // namespace

void set_seal_provider_probe(SealProviderProbe probe) {
  std::lock_guard lock(probe_mutex());
  probe_slot() = std::move(probe);
}

bool is_too_similar(std::string_view a, std::string_view b) {
  if (a.size() > kSimilarityByteLimit || b.size() > kSimilarityByteLimit) return false;
  auto scalars = [](std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
      const auto c = static_cast<unsigned char>(text[i]);
      std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : 4;
      if (i + len > text.size()) len = text.size() - i;
      char32_t value = len == 1 ? c : c & (0x7f >> len);
      for (std::size_t k = 1; k < len; ++k) {
        value = (value << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
      }
      out.push_back(value);
      i += len;
    }
    return out;
  };
  auto wipe = [](std::vector<char32_t>& v) {
    vk::memory::secure_zero(v.data(), v.capacity() * sizeof(char32_t));
  };
  std::vector<char32_t> x = scalars(a);
  std::vector<char32_t> y = scalars(b);
  const std::size_t n = x.size();
  const std::size_t m = y.size();
  bool similar = false;
  if ((n > m ? n - m : m - n) <= 2) {
    std::vector<std::size_t> prev(m + 1);
    std::vector<std::size_t> cur(m + 1);
    for (std::size_t j = 0; j <= m; ++j) prev[j] = j;
    bool over = false;
    for (std::size_t i = 1; i <= n && !over; ++i) {
      cur[0] = i;
      std::size_t row_min = cur[0];
      for (std::size_t j = 1; j <= m; ++j) {
        const std::size_t cost = x[i - 1] == y[j - 1] ? 0 : 1;
        cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
        row_min = std::min(row_min, cur[j]);
      }
      std::swap(prev, cur);
      if (row_min > 2) over = true;
    }
    similar = !over && prev[m] <= 2;
  }
  wipe(x);
  wipe(y);
  return similar;
}

std::uint32_t secret_change_time_budget(AppState& state, bool kill_code) {
  std::uint32_t base = 8;
  std::uint32_t without_chip = 80;
  if (!kill_code) {
    const std::uint64_t size = carrier_file_size(state);
    base = size <= 8'388'608 ? 12 : size <= 33'554'432 ? 18 : size <= 134'217'728 ? 30 : 60;
    without_chip = 160;
  }
  return seal_provider_available() ? base : base + without_chip;
}

void set_kill_code_command(CommandContext& ctx) { run_setter(ctx, SecretKind::KillCode); }

void set_duress_password_command(CommandContext& ctx) { run_setter(ctx, SecretKind::Duress); }

void get_duress_status_command(CommandContext& ctx) {
  AppState& state = *ctx.state;
  if (auto ok = require_unlocked(state); !ok) {
    ctx.answer(std::unexpected(std::move(ok.error())));
    return;
  }
  auto decoy = read_decoy_flag(state);
  if (!decoy) {
    ctx.answer(std::unexpected(std::move(decoy.error())));
    return;
  }
  json out = json::object();
  if (*decoy) {
    auto settings = lock_decoy_settings(state);
    if (!settings) {
      ctx.answer(std::unexpected(std::move(settings.error())));
      return;
    }
    out["duressActive"] = (*settings)->duress_active;
    out["killCodeActive"] = (*settings)->kill_code_active;
    ctx.answer(std::move(out));
    return;
  }
  bool duress = false;
  {
    auto payload = lock_login_stego_payload(state);
    if (!payload) {
      ctx.answer(std::unexpected(std::move(payload.error())));
      return;
    }
    if (!**payload) {
      ctx.answer(std::unexpected(AppError::internal("No login payload available")));
      return;
    }
    duress = (***payload).duress.has_value();
  }
  auto held = lock_digest_member(state.kill_code_hash);
  if (!held) {
    ctx.answer(std::unexpected(std::move(held.error())));
    return;
  }
  out["duressActive"] = duress;
  out["killCodeActive"] = (*held)->has_value();
  ctx.answer(std::move(out));
}

}  // namespace vk::app
