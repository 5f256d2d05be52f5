#include "login_stego/login_creation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "login_stego/login_stego_commands.hpp"
#include "login_stego/password_policy.hpp"
#include "login_stego/stegoseal_flows.hpp"
#include "login_stego/login_unlock.hpp"
#include "services/carrier_inspection/carrier_inspection.hpp"
#include "vk/app/lock_down.hpp"
#include "vk/app/login_carrier.hpp"
#include "vk/app/runtime.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/app/session_store.hpp"
#include "vk/app/user_paths.hpp"
#include "vk/auth/decoy_payload.hpp"
#include "vk/auth/login_payload.hpp"
#include "vk/auth/login_picture.hpp"
#include "vk/base/try.hpp"
#include "vk/base/unique_fd.hpp"
#include "vk/hardware/carrier_capability.hpp"
#include "vk/hardware/nv_counter.hpp"
#include "vk/hardware/position_keys.hpp"
#include "vk/hardware/tpm_context.hpp"
#include "vk/stego/stego.hpp"
#include "vk/stegoseal/attempt_key.hpp"

namespace vk::app {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using vk::memory::SecretBuffer;
using vk::memory::SecureBytes;

namespace {

#if defined(VORNAKITE_TEST_HOOKS)
std::mutex g_argon2_mutex;
std::optional<vk::crypto::Argon2idParams> g_argon2_override;
#endif

vk::crypto::Argon2idParams creation_argon2_params(const vk::hardware::PlatformHsmBackend& backend) {
#if defined(VORNAKITE_TEST_HOOKS)
  {
    std::lock_guard lock(g_argon2_mutex);
    if (g_argon2_override) return *g_argon2_override;
  }
#endif
  return backend.argon2_params();
}

std::string errno_text(int err) {
  return std::strerror(err);
}

AppError cannot_open_carrier(std::string_view text) {
  return AppError::validation("Cannot open carrier image: " + std::string(text));
}

// Fills a fixed array from the operating system's random source; the error is its text.
template <std::size_t N>
std::expected<void, std::string> fill_random(std::array<std::uint8_t, N>& out) {
  if (const int err = vk::crypto::fill_os_random(out); err != 0)
    return std::unexpected(errno_text(err));
  return {};
}

// Zeroes a fixed array when the scope ends.
template <std::size_t N>
struct WipeOnExit {
  std::array<std::uint8_t, N>& bytes;
  ~WipeOnExit() { vk::memory::secure_zero(bytes.data(), bytes.size()); }
};

std::expected<void, AppError> classify_for_creation(const fs::path& path, std::string_view label,
                                                    CarrierPicture* decoded) {
  auto kind = classify_carrier_file(path, decoded);
  if (!kind) return std::unexpected(std::move(kind.error()));
  switch (*kind) {
    case ExistingPayloadKind::LoginStego:
      return std::unexpected(AppError::validation(
          std::string(label) +
          " already contains a Login-Stego. Please sign in with it instead of initializing it "
          "again."));
    case ExistingPayloadKind::VaultStego:
      return std::unexpected(
          AppError::validation(std::string(label) +
                               " already contains a VornaKite vault and cannot be used as a "
                               "Login-Stego."));
    case ExistingPayloadKind::None:
      break;
  }
  return {};
}

// Probe keys the classifier will try, and the orders worth preparing while the picture decodes:
// the real half of the newest stored keys and of the seed, both halves of the new key.
struct CreationKeys {
  std::vector<SecureBytes> probes;
};

CreationKeys probe_keys_for_wishes() {
  CreationKeys keys;
  const auto source = machine_carrier_keys();
  if (auto stored = source.position_keys()) {
    // Orders for a few keys are prepared ahead; any further key gets its order when probed.
    for (std::size_t i = 0; i < stored->size() && i < 2; ++i) keys.probes.push_back((*stored)[i]);
  }
  if (auto seed = source.hardware_seed()) keys.probes.push_back(std::move(*seed));
  return keys;
}

// The staging copy: written exclusively, flushed, and given the replaced file's permission bits.
class StagingFile {
 public:
  explicit StagingFile(fs::path path) : path_(std::move(path)) {}
  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;
  ~StagingFile() {
    fd_.reset();
    if (armed_) (void)::unlink(path_.c_str());
  }
  [[nodiscard]] const fs::path& path() const { return path_; }
  [[nodiscard]] int fd() const { return fd_.get(); }
  void disarm() { armed_ = false; }

  std::expected<void, std::string> write_flushed(std::span<const std::uint8_t> bytes) {
    fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd_) {
      armed_ = false;  // nothing of ours is there
      return std::unexpected(errno_text(errno));
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t w = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return std::unexpected(errno_text(errno));
      done += static_cast<std::size_t>(w);
    }
    int rc;
    do {
      rc = ::fsync(fd_.get());
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::unexpected(errno_text(errno));
    return {};
  }

 private:
  fs::path path_;
  vk::base::UniqueFd fd_;
  bool armed_ = true;
};

int sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  const int err = rc != 0 ? errno : 0;
  ::close(fd);
  return err;
}

bool same_file_paths(const std::string& a, const std::string& b) {
  std::error_code ec_a, ec_b;
  const fs::path ca = fs::canonical(a, ec_a);
  const fs::path cb = fs::canonical(b, ec_b);
  if (ec_a || ec_b) return fs::path(a) == fs::path(b);
  return ca == cb;
}

}  // namespace

#if defined(VORNAKITE_TEST_HOOKS)
namespace testing {
void set_creation_argon2_params(std::optional<vk::crypto::Argon2idParams> params) {
  std::lock_guard lock(g_argon2_mutex);
  g_argon2_override = params;
}
}  // namespace testing
#endif

vk::crypto::Argon2idParams login_picture_argon2_params() {
#if defined(VORNAKITE_TEST_HOOKS)
  {
    std::lock_guard lock(g_argon2_mutex);
    if (g_argon2_override) return *g_argon2_override;
  }
#endif
  // What the platform backend's argon2_params() answers, without opening the chip for it.
  return vk::hardware::pick_argon2_params();
}

void emit_creation_phase(AppHandle* app, std::string_view phase) {
  if (app != nullptr) (void)emit_text_event(*app, kCreationPhaseEvent, phase);
}

std::uint64_t login_body_requirement(std::size_t real_length, std::size_t decoy_length) {
  const std::uint64_t need = std::uint64_t{std::max(real_length, decoy_length)} + 4;
  const std::uint64_t rounded = (need + kLoginPadStep - 1) / kLoginPadStep * kLoginPadStep;
  return std::max<std::uint64_t>(rounded, kLoginPadMinimum);
}

std::expected<void, AppError> check_login_region_capacity(std::uint32_t width, std::uint32_t height,
                                                          std::size_t real_length,
                                                          std::size_t decoy_length) {
  const auto capacity =
      vk::stego::stego_capacity(vk::stego::StegoMode::Stealth, width, height).recommended_bytes;
  if (capacity < login_body_requirement(real_length, decoy_length) + kLoginRegionReserve) {
    return std::unexpected(AppError::insufficient_capacity());
  }
  return {};
}

std::expected<void, AppError> check_login_carrier_capacity(const fs::path& path,
                                                           std::size_t real_length,
                                                           std::size_t decoy_length) {
  auto dims = read_picture_dimensions(path);
  if (!dims) return std::unexpected(cannot_open_carrier(dims.error()));
  VK_TRY(check_login_picture_pixels(dims->width, dims->height));
  auto picture = vk::stego::decode_picture_file(path);
  if (!picture) return std::unexpected(cannot_open_carrier(picture.error().message()));
  return check_login_region_capacity(picture->width, picture->height, real_length, decoy_length);
}

std::expected<json, AppError> create_login_stego_body(AppState& state, AppHandle* app,
                                                      CreateLoginStegoRequest request) {
  // The password buffer is wiped whatever happens: it is a SecretBuffer owned here.
  SecretBuffer password = std::move(request.password);

  VK_TRY(ensure_ark_unlocked(state));
  {
    auto decoy = state.is_decoy_session.lock();
    if (!decoy) return std::unexpected(std::move(decoy.error()));
    if (**decoy) return std::unexpected(AppError::validation("Operation unavailable."));
  }
  VK_TRY(ensure_write_allowed(state));
  auto carrier_lock = lock_login_stego_carrier_operation(state);
  if (!carrier_lock) return std::unexpected(std::move(carrier_lock.error()));

  auto input =
      check_user_file_path_text(request.input_carrier, "input_carrier", UserPathMode::Read);
  if (!input) return std::unexpected(std::move(input.error()));
  auto output =
      check_user_file_path_text(request.output_carrier, "output_carrier", UserPathMode::Overwrite);
  if (!output) return std::unexpected(std::move(output.error()));
  const fs::path input_path(*input);
  const fs::path output_path(*output);

  emit_creation_phase(app, "photo");

  VK_TRY(require_png_carrier_path(*input));
  // The output becomes a PNG whatever its name says: a name that promises something else would
  // hide the login picture from every later PNG check.
  VK_TRY(require_png_carrier_path(*output));
  // An unacceptable master password is refused before any work on the picture or the chip.
  VK_TRY(require_master_password_policy(password.bytes()));

  // The key the new picture will be keyed with. It is made now so that its orders can be
  // prepared while the picture decodes, but it joins this machine's key store only once the new
  // picture has been written and flushed.
  auto pending_key = vk::hardware::create_carrier_position_key();

  // The picture: its size from the header first, so that a picture out of bounds is refused
  // before any pixel memory exists; then one decoding for the probes and the embedding.
  auto dims = read_picture_dimensions(input_path);
  if (!dims) return std::unexpected(cannot_open_carrier(dims.error()));
  VK_TRY(check_login_picture_pixels(dims->width, dims->height));
  const std::uint64_t expected_frame =
      login_body_requirement(0, 0) + kLoginEnvelopeOverhead + 2048 + 8;
  std::optional<CarrierPicture> picture;
  {
    const CreationKeys keys = probe_keys_for_wishes();
    std::vector<CarrierPicture::OrderWish> wishes;
    for (const auto& key : keys.probes) wishes.push_back({key, 0, login_probe_frame_bytes()});
    if (pending_key) {
      wishes.push_back({pending_key->key().bytes(), 0, expected_frame});
      wishes.push_back({pending_key->key().bytes(), 1, expected_frame});
    }
    auto opened = CarrierPicture::open(input_path, wishes);
    // A picture that does not decode holds nothing a classifier could find.
    if (!opened) return std::unexpected(cannot_open_carrier(opened.error().message()));
    picture.emplace(std::move(*opened));
    VK_TRY(classify_for_creation(input_path, "Carrier file", &*picture));
  }
  const bool same_file = same_file_paths(*input, *output);
  if (!same_file && check_path_exists(output_path)) {
    VK_TRY(classify_for_creation(output_path, "Target file", nullptr));
  }
  const std::uint32_t width = picture->width();
  const std::uint32_t height = picture->height();
  VK_TRY(check_login_region_capacity(width, height, 0, 0));

  std::array<std::uint8_t, 32> stego_key{};
  std::array<std::uint8_t, 32> salt{};
  WipeOnExit<32> wipe_stego_key{stego_key};
  WipeOnExit<32> wipe_salt{salt};
  if (auto ok = fill_random(stego_key); !ok) {
    return std::unexpected(AppError::internal("RNG failed: " + ok.error()));
  }
  if (auto ok = fill_random(salt); !ok) {
    return std::unexpected(AppError::internal("RNG failed: " + ok.error()));
  }

  vk::crypto::Argon2idParams params;
  {
    auto backend = vk::hardware::open_checked_tpm_backend();
    if (!backend) {
      return std::unexpected(
          AppError::crypto("hardware attestation unavailable: " + backend.error().message()));
    }
    params = creation_argon2_params(**backend);
  }
  params.output_length = 32;

  emit_creation_phase(app, "password");

  auto real_hash = vk::crypto::argon2id_derive(password.bytes(), salt, params);
  password = SecretBuffer{};
  if (!real_hash)
    return std::unexpected(AppError::crypto("Argon2 failed: " + real_hash.error().message()));

  emit_creation_phase(app, "chip");

  (void)vk::hardware::ensure_hardware_counter();
  const std::uint64_t counter = vk::hardware::read_hardware_counter().value_or(0);

  std::string trust_root_kind;
  {
    std::optional<std::string> chosen;
    {
      auto pending = state.pending_primary_trust_root.lock();
      if (!pending) return std::unexpected(std::move(pending.error()));
      chosen = **pending;
    }
    if (chosen) {
      VK_TRY(check_primary_trust_root_kind(*chosen));
      trust_root_kind = *chosen;
    } else {
      if (!vk::hardware::open_tpm_backend()) {
        return std::unexpected(AppError::validation(
            "No hardware trust root is available. This device has no TPM/Secure Enclave."));
      }
      trust_root_kind = "platform_hsm";
    }
  }

  std::optional<Digest32> mobile_pubkey, mobile_hmac_key, mobile_backup_hash;
  for (auto [member, target] :
       {std::pair{&state.pending_mobile_pubkey, &mobile_pubkey},
        std::pair{&state.pending_mobile_hmac_key, &mobile_hmac_key},
        std::pair{&state.pending_mobile_backup_hash, &mobile_backup_hash}}) {
    auto guard = member->lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    *target = **guard;
  }

  auto binding_id = derive_trust_root_binding_id(trust_root_kind);
  if (!binding_id) return std::unexpected(std::move(binding_id.error()));

  std::array<std::uint8_t, 32> handle{};
  if (!fill_random(handle)) {
    return std::unexpected(AppError::internal("Carrier identity generation failed."));
  }
  auto capability = vk::hardware::create_carrier_capability(handle);
  if (!capability) {
    return std::unexpected(AppError::crypto("Hardware carrier capability unavailable."));
  }
  std::array<std::uint8_t, 32> kill_secret{};
  WipeOnExit<32> wipe_kill{kill_secret};
  if (!fill_random(kill_secret)) {
    return std::unexpected(AppError::internal(std::string(kRandomFailedText)));
  }
  const auto kill_verify_key = vk::stegoseal::derive_stegoseal_verify_key(kill_secret, handle);

  vk::auth::LoginStegoPayloadV1 payload;
  payload.version = 1;
  payload.state_generation = 0;
  payload.argon2 = {params.memory_kib, params.iterations, params.parallelism};
  std::copy(stego_key.begin(), stego_key.end(), payload.stego_key.begin());
  std::copy(real_hash->bytes().begin(), real_hash->bytes().end(), payload.real_hash.begin());
  std::copy(salt.begin(), salt.end(), payload.real_salt.begin());
  payload.kill_verify_key = kill_verify_key;
  payload.recovery_mobile_pubkey = mobile_pubkey;
  payload.recovery_mobile_hmac_key = mobile_hmac_key;
  payload.mobile_backup_token_hash = mobile_backup_hash;
  payload.hardware_counter_at_success = counter;
  payload.auto_lock_minutes = 5;
  payload.clear_clipboard = true;
  payload.clipboard_clear_seconds = 30;
  payload.primary_trust_root_kind = vk::auth::SecretText(trust_root_kind);
  payload.primary_trust_root_enforced = true;
  payload.primary_trust_root_binding_id = vk::auth::SecretText(*binding_id);
  payload.backup_mode = vk::auth::BackupModeV1::localOnly;
  payload.migration_140_done = true;
  vk::memory::secure_zero(binding_id->data(), binding_id->size());

  vk::auth::DecoyPayloadV1 decoy;
  decoy.version = 1;
  decoy.argon2 = {262144, 8, 4};

  auto encoded = vk::auth::encode_login_stego_payload(payload);
  if (!encoded) {
    return std::unexpected(
        AppError::internal("Serialize payload failed: " + encoded.error().message()));
  }
  auto encoded_decoy = vk::auth::encode_decoy_payload(decoy);
  if (!encoded_decoy) {
    return std::unexpected(
        AppError::internal("Serialize decoy failed: " + encoded_decoy.error().message()));
  }
  VK_TRY(check_login_region_capacity(width, height, encoded->size(), encoded_decoy->size()));
  if (!pending_key) {
    return std::unexpected(AppError::hardware_required(std::string(kHardwareTrustRootUnavailable)));
  }

  emit_creation_phase(app, "server");

  auto share = stegoseal_enroll(state, handle, *capability, payload.real_hash, kill_secret);
  if (!share) return std::unexpected(std::move(share.error()));
  if (share->size() != 32) return std::unexpected(AppError::requires_online_validation());

  vk::auth::StegoSealHeaderV2 header;
  header.wrapped_capability = capability->sealed;
  header.envelope_id = handle;
  header.envelope_number = 0;

  std::optional<SessionEntryStore> store;
  {
    auto ark = state.unlocked_ark.lock();
    if (!ark) return std::unexpected(std::move(ark.error()));
    if (!**ark)
      return std::unexpected(AppError::internal("Session store init failed: ARK unavailable"));
    auto built = build_session_entry_store((**ark)->bytes(), clone_stego_entries(payload.entries));
    if (!built) return std::unexpected(std::move(built.error()));
    store.emplace(std::move(*built));
  }

  emit_creation_phase(app, "embed");

  const std::size_t padded =
      login_body_requirement(encoded->size(), encoded_decoy->size()) + kLoginPadStep;
  auto envelopes = vk::auth::seal_login_envelope_pair(
      encoded->bytes(), encoded_decoy->bytes(),
      vk::auth::SealSecret(capability->secrets.capability_secret),
      vk::auth::SealSecret(share->data(), 32), header, padded);
  if (!envelopes) {
    return std::unexpected(
        AppError::internal("StegoSeal v2 failed: " + envelopes.error().diagnostic()));
  }

  // The write. Both cases stage the new picture beside the output (or in the staging folder of a
  // cloud-synced folder) and rename it over the output, so the output is never half written. The
  // new key is committed to this machine's store once the staging copy is on disk and before the
  // rename: after the rename a failed commit would leave a picture no stored key opens, before
  // the flush a failure would leave a stored key with no picture.
  {
    auto staging_path = make_carrier_staging_path(output_path);
    if (!staging_path) return std::unexpected(std::move(staging_path.error()));
    // Held until the copy is renamed or removed, so that a save's sweep of the folder keeps it.
    auto hold = StagingFolderHold::acquire(staging_path->parent_path());
    if (!hold) return std::unexpected(std::move(hold.error()));
    StagingFile staging(*staging_path);
    auto png =
        picture->embed_and_encode(envelopes->real, envelopes->decoy, pending_key->key().bytes());
    picture.reset();
    if (!png) return std::unexpected(AppError::internal("Embed failed: " + png.error()));
    auto written = staging.write_flushed(*png);
    vk::memory::secure_zero(png->data(), png->size());
    if (!written) return std::unexpected(AppError::internal("Embed failed: " + written.error()));
    mode_t mode = 0644;
    if (struct stat st{}; ::stat(output_path.c_str(), &st) == 0) mode = st.st_mode & 07777;
    if (::fchmod(staging.fd(), mode) != 0) {
      return std::unexpected(
          AppError::internal("Restoring carrier permissions failed: " + errno_text(errno)));
    }
    if (auto committed = pending_key->commit(); !committed) {
      return std::unexpected(
          AppError::hardware_required(std::string(kHardwareTrustRootUnavailable)));
    }
    const auto services = carrier_services();
    if (services.before_rename) services.before_rename(staging.path());
    if (const int err = rename_carrier_file(staging.path(), output_path); err != 0) {
      return std::unexpected(
          AppError::internal("Finalize carrier update failed: " + errno_text(err)));
    }
    staging.disarm();
    (void)sync_folder(output_path.parent_path());
  }

  auto capability_secret =
      vk::memory::copy_secret_from_slice(capability->secrets.capability_secret);
  auto x25519_secret = vk::memory::copy_secret_from_slice(capability->secrets.x25519_secret);
  auto server_share = vk::memory::copy_secret_from_slice(share->bytes());
  if (capability_secret.size() != 32 || x25519_secret.size() != 32 || server_share.size() != 32) {
    return std::unexpected(AppError::internal("StegoSeal session allocation failed."));
  }

  // The picture exists: the state becomes that of a completed sign-in, one member at a time.
  {
    auto v2 = lock_login_stego_v2_session(state);
    if (!v2) return std::unexpected(std::move(v2.error()));
    LoginStegoV2Session session;
    session.wrapped_capability = capability->sealed;
    session.phrase_wrapped_capability = std::nullopt;
    session.carrier_handle = handle;
    session.share_generation = 0;
    session.capability_secret = std::move(capability_secret);
    session.x25519_secret = std::move(x25519_secret);
    session.server_share = std::move(server_share);
    session.newly_created = true;
    **v2 = std::move(session);
  }
  {
    auto held = lock_login_stego_payload(state);
    if (!held) return std::unexpected(std::move(held.error()));
    **held = std::move(payload);
  }
  {
    auto held = lock_session_entry_store(state);
    if (!held) return std::unexpected(std::move(held.error()));
    **held = std::move(store);
  }
  {
    // The saves re-seal the decoy envelope from this list: the new picture's decoy vault is
    // empty, not that of a picture signed in with earlier in this session.
    auto held = state.decoy_entries.lock();
    if (!held) return std::unexpected(std::move(held.error()));
    if (**held) vk::auth::zeroize_stego_entries(***held);
    **held = vk::auth::StegoEntryList{};
  }
  for (auto* member : {&state.pending_mobile_pubkey, &state.pending_mobile_hmac_key,
                       &state.pending_mobile_backup_hash}) {
    auto guard = member->lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    **guard = std::nullopt;
  }
  {
    auto pending = state.pending_primary_trust_root.lock();
    if (!pending) return std::unexpected(std::move(pending.error()));
    **pending = std::nullopt;
  }
  set_entry_plane_flag(state, false);
  reset_hardware_login_state(state, /*clear_seal_secret=*/true);
  {
    auto unlocked = state.is_unlocked.lock();
    if (!unlocked) return std::unexpected(std::move(unlocked.error()));
    **unlocked = true;
  }
  {
    auto session = lock_session(state);
    if (!session) return std::unexpected(std::move(session.error()));
    const auto since = state.clock.wall().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    LoginSession record;
    record.path = vk::memory::SecretString(output_path.string());
    record.started_at = secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
    record.hardware_key_used = false;
    **session = std::move(record);
  }
  release_carrier_pin(state);
  // Only a picture that exists gets its key into the cache the save path writes with.
  VK_TRY(cache_login_stego_key(state, pending_key->key().bytes()));

  json out;
  out["success"] = true;
  out["outputPath"] = output_path.string();
  return out;
}

void create_login_stego_command(CommandContext& ctx) {
  auto input = ctx.args.required<std::string>("inputCarrier");
  if (!input) return ctx.answer_args_error(std::move(input.error()));
  auto output = ctx.args.required<std::string>("outputCarrier");
  if (!output) return ctx.answer_args_error(std::move(output.error()));
  auto password = ctx.args.take_secret_text("password");
  if (!password) return ctx.answer_args_error(std::move(password.error()));
  CreateLoginStegoRequest request{std::move(*input), std::move(*output), std::move(*password)};
  AppState& state = *ctx.state;
  AppHandle* app = ctx.app.get();
  // Argon2id, the picture work and the server round trip block: all of it runs on the blocking
  // pool while this task waits.
  ctx.answer(shared_runtime()
                 .spawn_blocking([&state, app, &request] {
                   return create_login_stego_body(state, app, std::move(request));
                 })
                 .get());
}

}  // namespace vk::app
