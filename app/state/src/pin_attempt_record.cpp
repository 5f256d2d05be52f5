#include "vk/app/pin_attempt_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <limits>

#include "vk/app/pin_lockout.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/hardware/app_home.hpp"
#include "vk/hardware/chip_clock.hpp"
#include "vk/hardware/sealed_blob.hpp"

namespace vk::app {
namespace {

namespace fs = std::filesystem;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::string_view kMagic = "VKPA2";
constexpr std::string_view kMagicWithoutChipClock = "VKPA1";
constexpr std::string_view kFileName = "pin-attempts-v1.blob";
constexpr std::size_t kMaxBootId = 64;
// Far larger than any sealed record; anything bigger is not one and is not read.
constexpr std::uintmax_t kMaxFileSize = 64 * 1024;

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint64_t get_u64(std::span<const std::uint8_t> in, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | in[at + static_cast<std::size_t>(i)];
  return v;
}

std::optional<PinAttemptRecord> read_record() {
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
  return decode_pin_attempt_record(opened->bytes());
}

// False when the record was not replaced; the file then holds what it held before.
bool write_record(const PinAttemptRecord& record) {
  auto path = pin_attempt_record_path();
  if (!path) return false;
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return false;
  auto sealed = vk::hardware::seal_with_hardware(encode_pin_attempt_record(record));
  if (!sealed) return false;
  return vk::hardware::replace_private_file(*path, *sealed);
}

std::uint64_t boot_ns(BootInstant at) {
  const auto ns = std::chrono::duration_cast<nanoseconds>(at.time_since_epoch()).count();
  return ns <= 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// The chip's clock now, 0 when it cannot be read.
std::uint64_t chip_ms() {
  return vk::hardware::read_hardware_clock_ms().value_or(0);
}

bool pin_set_up(AppState& state) {
  auto manager = state.ark_manager.lock_ignoring_poison();
  if (state.ark_manager.poisoned()) return false;
  return *manager && (*manager)->is_initialized();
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

std::vector<std::uint8_t> encode_pin_attempt_record(const PinAttemptRecord& record) {
  std::vector<std::uint8_t> out(kMagic.begin(), kMagic.end());
  put_u64(out, record.baseline);
  put_u64(out, record.counter);
  put_u64(out, record.last_failure_unix);
  put_u64(out, record.last_failure_boot_ns);
  put_u64(out, record.last_failure_chip_ms);
  const std::size_t id_size = std::min(record.boot_id.size(), kMaxBootId);
  out.push_back(static_cast<std::uint8_t>(id_size));
  out.insert(out.end(), record.boot_id.begin(), record.boot_id.begin() + id_size);
  return out;
}

std::optional<PinAttemptRecord> decode_pin_attempt_record(std::span<const std::uint8_t> bytes) {
  static_assert(kMagic.size() == kMagicWithoutChipClock.size());
  const auto starts_with = [&bytes](std::string_view magic) {
    return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
  };
  const bool chip_clock = starts_with(kMagic);
  if (!chip_clock && !starts_with(kMagicWithoutChipClock)) return std::nullopt;
  const std::size_t words = chip_clock ? 5 : 4;
  const std::size_t fixed_size = kMagic.size() + words * 8 + 1;
  if (bytes.size() < fixed_size) return std::nullopt;
  PinAttemptRecord record;
  std::size_t at = kMagic.size();
  record.baseline = get_u64(bytes, at);
  record.counter = get_u64(bytes, at + 8);
  record.last_failure_unix = get_u64(bytes, at + 16);
  record.last_failure_boot_ns = get_u64(bytes, at + 24);
  if (chip_clock) record.last_failure_chip_ms = get_u64(bytes, at + 32);
  const std::size_t id_size = bytes[at + words * 8];
  if (id_size > kMaxBootId || bytes.size() != fixed_size + id_size) return std::nullopt;
  record.boot_id.assign(bytes.begin() + static_cast<std::ptrdiff_t>(fixed_size), bytes.end());
  if (record.baseline > record.counter) return std::nullopt;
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
  if (!pin_set_up(state)) return;
  auto counter = read_hardware_counter_ensured();
  if (!counter) return;
  const std::optional<PinAttemptRecord> stored = read_record();
  // A record of another chip, an edited one, none at all, or one whose baseline lies above the
  // chip: every advance of the counter counts.
  const std::uint64_t baseline = stored && stored->baseline <= *counter ? stored->baseline : 0;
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
    (void)write_record(fixed);  // unwritten, the next start runs the lockout in full again
  }

  auto record = state.lockout.lock_ignoring_poison();
  if (state.lockout.poisoned() || record->durable_read) return;
  record->durable_read = true;
  record->durable_baseline = baseline;
  record->failures = std::max(record->failures, static_cast<std::uint32_t>(failures));
  if (left > nanoseconds::zero()) {
    const BootInstant until = boot_now + left;
    if (!record->boot_until || *record->boot_until < until) {
      record->boot_until = until;
      record->until = wall_now + std::chrono::duration_cast<WallInstant::duration>(left);
    }
  }
}

void record_durable_pin_failure(AppState& state, std::uint64_t counter) {
  std::uint64_t baseline = 0;
  {
    auto record = state.lockout.lock_ignoring_poison();
    if (state.lockout.poisoned() || !record->durable_read) return;
    baseline = std::min(record->durable_baseline, counter);
  }
  PinAttemptRecord out;
  out.baseline = baseline;
  out.counter = counter;
  out.last_failure_unix = std::max<std::uint64_t>(state_unix_seconds(state), 1);
  out.last_failure_boot_ns = boot_ns(state.clock.boot());
  out.last_failure_chip_ms = chip_ms();
  out.boot_id = state.clock.boot_id();
  (void)write_record(out);  // unwritten, the chip's counter still holds the failure
}

bool record_durable_pin_success(AppState& state, std::optional<std::uint64_t> counter) {
  {
    auto record = state.lockout.lock_ignoring_poison();
    if (state.lockout.poisoned()) return false;
    LockoutState cleared;
    cleared.durable_read = record->durable_read;
    cleared.durable_baseline = record->durable_baseline;
    if (counter) {
      cleared.durable_read = true;
      cleared.durable_baseline = *counter;
    }
    *record = cleared;
  }
  if (!counter) return false;
  PinAttemptRecord out;
  out.baseline = *counter;
  out.counter = *counter;
  out.boot_id = state.clock.boot_id();
  return write_record(out);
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
