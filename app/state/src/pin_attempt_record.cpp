#include "vk/app/pin_attempt_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <limits>

#include "vk/app/pin_lockout.hpp"
#include "vk/base/byte_order.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/hardware/app_home.hpp"
#include "vk/hardware/chip_clock.hpp"
#include "vk/hardware/nv_counter.hpp"
#include "vk/hardware/sealed_blob.hpp"

namespace vk::app {
namespace {

namespace fs = std::filesystem;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::string_view kMagic = "VKPA4";
// The form before the accepted PINs were counted, still read.
constexpr std::string_view kMagicWithoutAccepted = "VKPA3";
constexpr std::size_t kTagSize = 32;
constexpr std::string_view kFileName = "pin-attempts-v1.blob";
constexpr std::size_t kMaxBootId = 64;
// Far larger than any sealed record; anything bigger is not one and is not read.
constexpr std::uintmax_t kMaxFileSize = 64 * 1024;

using vk::memory::SecretBuffer;

// This installation's record, or nothing: none, unreadable, another installation's, an earlier
// untagged form, or not sealed by this chip.
std::optional<PinAttemptRecord> read_record(const SecretBuffer& key) {
  auto path = pin_attempt_record_path();
  if (!path) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(*path, ec)) return std::nullopt;
  const auto size = fs::file_size(*path, ec);
  if (ec || size == 0 || size > kMaxFileSize) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  std::vector<std::uint8_t> sealed((std::istreambuf_iterator<char>(in)), {});
  if (!in.good() && !in.eof()) return std::nullopt;
  auto opened = vk::hardware::unseal_with_hardware(sealed);
  if (!opened) return std::nullopt;
  return decode_pin_attempt_record(opened->bytes(), key.bytes());
}

// False when the record was not replaced; the file then holds what it held before.
bool write_bytes(std::span<const std::uint8_t> bytes) {
  auto path = pin_attempt_record_path();
  if (!path) return false;
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return false;
  return vk::hardware::replace_private_file(*path, bytes);
}

bool write_record(const PinAttemptRecord& record, const SecretBuffer& key) {
  auto sealed = vk::hardware::seal_with_hardware(encode_pin_attempt_record(record, key.bytes()));
  if (!sealed) return false;
  return write_bytes(*sealed);
}

std::optional<SecretBuffer> record_key(const vk::hardware::ArkBackend& backend) {
  auto key = backend.attempt_record_key();
  if (!key) return std::nullopt;
  return std::move(*key);
}

std::uint64_t boot_ns(BootInstant at) {
  const auto ns = std::chrono::duration_cast<nanoseconds>(at.time_since_epoch()).count();
  return ns <= 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// The chip's clock now, 0 when it cannot be read.
std::uint64_t chip_ms() {
  return vk::hardware::read_hardware_clock_ms().value_or(0);
}

// What the start needs of the backend: the record key and the backend's own failure count.
struct BackendView {
  SecretBuffer key;
  std::uint32_t failures = 0;
};

// Nothing before a PIN is set up, or while the key cannot be had.
std::optional<BackendView> backend_view(AppState& state) {
  auto manager = state.ark_manager.lock_ignoring_poison();
  if (state.ark_manager.poisoned() || !*manager || !(*manager)->is_initialized()) {
    return std::nullopt;
  }
  auto key = record_key(**manager);
  if (!key) return std::nullopt;
  BackendView view{std::move(*key), 0};
  if (auto blob = (*manager)->current_blob(); blob && *blob != nullptr) {
    view.failures = (*blob)->failed_attempts;
  }
  return view;
}

// Time left of the lockout a record describes for `failures` failures, read at start.
nanoseconds lockout_left_at_start(AppState& state, const std::optional<PinAttemptRecord>& stored,
                                  std::uint64_t counter, std::uint64_t failures) {
  const std::uint64_t step = lockout_schedule_secs(failures);
  if (step == 0) return nanoseconds::zero();
  const nanoseconds length = seconds(static_cast<seconds::rep>(step));
  // Failures after the record was written happened at a moment nobody knows: from now, in full.
  if (!stored || stored->counter != counter || stored->last_failure_unix == 0) return length;
  nanoseconds left = length;
  const BootInstant boot_now = state.clock.boot();
  const std::uint64_t boot_now_ns = boot_ns(boot_now);
  const std::string boot_id = state.clock.boot_id();
  if (!boot_id.empty() && boot_id == stored->boot_id && stored->last_failure_boot_ns != 0 &&
      stored->last_failure_boot_ns <= boot_now_ns) {
    const std::uint64_t since = boot_now_ns - stored->last_failure_boot_ns;
    const auto length_ns = static_cast<std::uint64_t>(length.count());
    left = since >= length_ns ? nanoseconds::zero()
                              : nanoseconds(static_cast<nanoseconds::rep>(length_ns - since));
  } else {
    // Another boot: its boot clock says nothing about the last one. The wall clock can be set
    // forward; the chip's clock cannot, though it stands still while the machine is off. The time
    // gone by is the shorter of the two; a clock that went back, or a chip's clock that cannot be
    // read now, counts none.
    const std::uint64_t now = state_unix_seconds(state);
    std::uint64_t since = now > stored->last_failure_unix ? now - stored->last_failure_unix : 0;
    if (stored->last_failure_chip_ms != 0) {
      const std::uint64_t chip_now = chip_ms();
      since = std::min(since, chip_now > stored->last_failure_chip_ms
                                  ? (chip_now - stored->last_failure_chip_ms) / 1000
                                  : 0);
    }
    left = since >= step ? nanoseconds::zero() : seconds(static_cast<seconds::rep>(step - since));
  }
  return std::clamp(left, nanoseconds::zero(), length);
}

}  // namespace

std::vector<std::uint8_t> encode_pin_attempt_record(const PinAttemptRecord& record,
                                                    std::span<const std::uint8_t> key) {
  std::vector<std::uint8_t> out(kMagic.begin(), kMagic.end());
  for (const std::uint64_t field :
       {record.baseline, record.counter, record.last_failure_unix, record.last_failure_boot_ns,
        record.last_failure_chip_ms, record.accepted, record.first_accepted}) {
    vk::base::append_le64(out, field);
  }
  const std::size_t id_size = std::min(record.boot_id.size(), kMaxBootId);
  out.push_back(static_cast<std::uint8_t>(id_size));
  out.insert(out.end(), record.boot_id.begin(), record.boot_id.begin() + id_size);
  // A key of the wrong size leaves the record untagged, and no decoder reads it.
  if (auto tag = vk::crypto::blake3_keyed_hash(key, out)) {
    out.insert(out.end(), tag->begin(), tag->end());
  }
  return out;
}

std::optional<PinAttemptRecord> decode_pin_attempt_record(std::span<const std::uint8_t> bytes,
                                                          std::span<const std::uint8_t> key) {
  if (bytes.size() < kMagic.size()) return std::nullopt;
  const bool with_accepted = std::equal(kMagic.begin(), kMagic.end(), bytes.begin());
  if (!with_accepted && !std::equal(kMagicWithoutAccepted.begin(), kMagicWithoutAccepted.end(),
                                    bytes.begin())) {
    return std::nullopt;
  }
  const std::size_t fixed_size = kMagic.size() + (with_accepted ? 7 : 5) * 8 + 1;
  if (bytes.size() < fixed_size + kTagSize) return std::nullopt;
  const auto body = bytes.first(bytes.size() - kTagSize);
  const auto expected = vk::crypto::blake3_keyed_hash(key, body);
  if (!expected || !vk::crypto::constant_time_eq(*expected, bytes.last(kTagSize))) {
    return std::nullopt;
  }
  PinAttemptRecord record;
  vk::base::ByteReader fields(body);
  (void)fields.skip(kMagic.size());
  if (!fields.read_le64(record.baseline) || !fields.read_le64(record.counter) ||
      !fields.read_le64(record.last_failure_unix) ||
      !fields.read_le64(record.last_failure_boot_ns) ||
      !fields.read_le64(record.last_failure_chip_ms)) {
    return std::nullopt;
  }
  if (with_accepted &&
      (!fields.read_le64(record.accepted) || !fields.read_le64(record.first_accepted))) {
    return std::nullopt;
  }
  std::uint8_t id_size = 0;
  if (!fields.read_u8(id_size) || id_size > kMaxBootId || fields.remaining() != id_size) {
    return std::nullopt;
  }
  record.boot_id.assign(body.begin() + static_cast<std::ptrdiff_t>(fixed_size), body.end());
  if (record.baseline > record.counter) return std::nullopt;
  // Each accepted PIN has a step of its own from the first up to the baseline. A count that
  // cannot be is dropped rather than the record: without it the PINs count as failures, which
  // costs the audit precision but never a lockout.
  if ((record.accepted == 0) != (record.first_accepted == 0) ||
      record.first_accepted > record.baseline ||
      (record.accepted > 0 && record.accepted > record.baseline - record.first_accepted + 1)) {
    record.accepted = 0;
    record.first_accepted = 0;
  }
  return record;
}

vk::hardware::HwResult<fs::path> pin_attempt_record_path() {
  auto folder = vk::hardware::data_dir_path();
  if (!folder) return std::unexpected(folder.error());
  return *folder / kFileName;
}

void load_durable_pin_lockout(AppState& state) {
  {
    auto record = state.lockout.lock_ignoring_poison();
    if (state.lockout.poisoned() || record->durable_read) return;
  }
  const std::optional<BackendView> view = backend_view(state);
  if (!view) return;
  auto counter = read_hardware_counter_ensured();
  if (!counter) return;
  std::optional<PinAttemptRecord> stored = read_record(view->key);
  // Written at a value the chip has not reached: not this chip's history.
  if (stored && stored->counter > *counter) stored.reset();
  // None of this installation's: every advance of the counter counts.
  const std::uint64_t baseline = stored ? stored->baseline : 0;
  // Wrong PINs the backend counted and the chip did not (a process ended between the two, or a
  // check the chip never saw) go onto the chip first, where no copy of a file can take them back.
  for (std::uint64_t shown = *counter - baseline; shown < view->failures; ++shown) {
    auto advanced = vk::hardware::advance_hardware_counter();
    if (!advanced) break;
    *counter = *advanced;
  }
  const std::uint64_t failures = std::min<std::uint64_t>(
      *counter - baseline, std::numeric_limits<std::uint32_t>::max());
  const nanoseconds left = lockout_left_at_start(state, stored, *counter, failures);
  const WallInstant wall_now = state.clock.wall();
  const BootInstant boot_now = state.clock.boot();
  // A lockout whose start the record does not hold runs in full from now. That moment is written
  // down, so the next start gives what is left of it instead of the full length again: otherwise
  // a program started more often than the lockout lasts would keep the PIN locked for good.
  const bool start_unrecorded =
      !stored || stored->counter != *counter || stored->last_failure_unix == 0;
  if (left > nanoseconds::zero() && start_unrecorded) {
    PinAttemptRecord fixed;
    fixed.baseline = baseline;
    fixed.counter = *counter;
    fixed.last_failure_unix = std::max<std::uint64_t>(state_unix_seconds(state), 1);
    fixed.last_failure_boot_ns = boot_ns(boot_now);
    fixed.last_failure_chip_ms = chip_ms();
    fixed.boot_id = state.clock.boot_id();
    if (stored) {
      fixed.accepted = stored->accepted;
      fixed.first_accepted = stored->first_accepted;
    }
    (void)write_record(fixed, view->key);  // unwritten, the next start runs it in full again
  }

  auto record = state.lockout.lock_ignoring_poison();
  if (state.lockout.poisoned() || record->durable_read) return;
  record->durable_read = true;
  record->durable_baseline = baseline;
  record->durable_accepted = stored ? stored->accepted : 0;
  record->durable_first_accepted = stored ? stored->first_accepted : 0;
  record->failures = std::max(record->failures, static_cast<std::uint32_t>(failures));
  if (left > nanoseconds::zero()) {
    const BootInstant until = boot_now + left;
    if (!record->boot_until || *record->boot_until < until) {
      record->boot_until = until;
      record->until = wall_now + std::chrono::duration_cast<WallInstant::duration>(left);
    }
  }
}

void record_durable_pin_failure(AppState& state, const vk::hardware::ArkBackend& backend,
                                std::uint64_t counter) {
  std::uint64_t baseline = 0;
  std::uint64_t accepted = 0;
  std::uint64_t first_accepted = 0;
  {
    auto record = state.lockout.lock_ignoring_poison();
    if (state.lockout.poisoned() || !record->durable_read) return;
    baseline = std::min(record->durable_baseline, counter);
    if (record->durable_first_accepted != 0 && record->durable_first_accepted <= baseline) {
      accepted = record->durable_accepted;
      first_accepted = record->durable_first_accepted;
    }
  }
  auto key = record_key(backend);
  if (!key) return;  // the chip's counter still holds the attempt
  PinAttemptRecord out;
  out.baseline = baseline;
  out.counter = counter;
  out.last_failure_unix = std::max<std::uint64_t>(state_unix_seconds(state), 1);
  out.last_failure_boot_ns = boot_ns(state.clock.boot());
  out.last_failure_chip_ms = chip_ms();
  out.boot_id = state.clock.boot_id();
  out.accepted = accepted;
  out.first_accepted = first_accepted;
  (void)write_record(out, *key);  // unwritten, the chip's counter still holds the attempt
}

bool pin_attempt_record_writable() {
  // An empty file reads as no record, which counts every advance of the counter: more, never
  // fewer. The set-up replaces it with the bound record moments later.
  return write_bytes({});
}

namespace {

// The memory record cleared; with `key` and `counter` the record counts from `counter` on.
bool clear_and_record_success(AppState& state, const std::optional<SecretBuffer>& key,
                              std::optional<std::uint64_t> counter, PinSuccess kind,
                              std::optional<std::uint64_t> accepted_step) {
  PinAttemptRecord out;
  {
    auto record = state.lockout.lock_ignoring_poison();
    if (state.lockout.poisoned()) return false;
    LockoutState cleared;
    cleared.durable_read = record->durable_read;
    cleared.durable_baseline = record->durable_baseline;
    cleared.durable_accepted = record->durable_accepted;
    cleared.durable_first_accepted = record->durable_first_accepted;
    if (counter) {
      if (kind == PinSuccess::signed_in) {
        cleared.durable_accepted = 0;
        cleared.durable_first_accepted = 0;
      } else if (kind != PinSuccess::accepted_pin || !accepted_step) {
        // Steps since the baseline belong to no accepted PIN: they end as failures, uncounted.
      } else if (!record->durable_read || cleared.durable_first_accepted == 0) {
        // Without the record read, the earlier accepted PINs are unknown: they stay failures.
        cleared.durable_accepted = 1;
        cleared.durable_first_accepted = std::min(*accepted_step, *counter);
      } else if (*accepted_step > record->durable_baseline) {
        ++cleared.durable_accepted;  // a PIN of its own step, after the one accepted before
      }
      cleared.durable_read = true;
      cleared.durable_baseline = *counter;
    }
    out.accepted = cleared.durable_accepted;
    out.first_accepted = cleared.durable_first_accepted;
    *record = cleared;
  }
  if (!counter || !key) return false;
  out.baseline = *counter;
  out.counter = *counter;
  out.boot_id = state.clock.boot_id();
  return write_record(out, *key);
}

}  // namespace

bool record_durable_pin_success(AppState& state, std::optional<std::uint64_t> counter,
                                PinSuccess kind, std::optional<std::uint64_t> accepted_step) {
  std::optional<SecretBuffer> key;
  {
    auto manager = state.ark_manager.lock_ignoring_poison();
    if (!state.ark_manager.poisoned() && *manager) key = record_key(**manager);
  }
  return clear_and_record_success(state, key, counter, kind, accepted_step);
}

bool record_durable_pin_success(AppState& state, const vk::hardware::ArkBackend& backend,
                                std::optional<std::uint64_t> counter, PinSuccess kind,
                                std::optional<std::uint64_t> accepted_step) {
  return clear_and_record_success(state, record_key(backend), counter, kind, accepted_step);
}

std::uint64_t accepted_pins_since(const LockoutState& record, std::uint64_t last_sign_in,
                                  std::uint64_t current) {
  if (current <= last_sign_in) return 0;
  std::uint64_t accepted = 0;
  if (record.durable_accepted > 0 && record.durable_first_accepted > last_sign_in) {
    accepted = record.durable_accepted;
  } else if (record.durable_baseline > last_sign_in && record.durable_baseline <= current) {
    accepted = 1;
  }
  return std::min(accepted, current - last_sign_in);
}

}  // namespace vk::app

namespace vk::app {

std::string read_kernel_boot_id() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id.size() <= kMaxBootId ? id : std::string{};
}

}  // namespace vk::app
