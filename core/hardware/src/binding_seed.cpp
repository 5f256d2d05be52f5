#include "vk/hardware/binding_seed.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "vk/base/scope_exit.hpp"
#include "vk/base/try.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/hardware/app_home.hpp"
#include "vk/hardware/overrides.hpp"
#include "vk/memory/secret_buffer.hpp"
#include "vk/sync/poisonable_mutex.hpp"

namespace vk::hardware {
namespace {

namespace fs = std::filesystem;
using vk::memory::SecretBuffer;
using vk::memory::secure_zero;

constexpr std::size_t kMaxSlotFileSize = 4096;
constexpr char kPersistFailed[] = "failed to persist hardware binding blob";
constexpr char kUnreadable[] = "existing hardware binding blob is unreadable or invalid";

// Held for a whole load, from the usability check to the last slot write. A poisoned mark is
// ignored: the lock guards no data of its own, only the order of file and TPM work.
PoisonableMutex<int>& seed_lock() {
  static PoisonableMutex<int> lock;
  return lock;
}

struct SlotRead {
  bool present = false;
  std::optional<SecretBuffer> seed;
};

// Reads at most `limit` + 1 bytes so that a file that grew after stat is still refused.
std::optional<std::vector<std::uint8_t>> read_bounded(const fs::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::vector<std::uint8_t> out(limit + 1);
  std::size_t used = 0;
  while (used < out.size()) {
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (used == 0 || used > limit) return std::nullopt;
  out.resize(used);
  return out;
}

// One slot: absent when its status cannot be read; present otherwise, yielding a seed only when
// it is a regular file of 1 to 4096 bytes that the TPM opens to exactly 32 bytes. Why a present
// slot failed is not reported: the other slot decides.
SlotRead read_slot(TpmBackend& backend, const fs::path& path) {
  SlotRead result;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return result;
  result.present = true;
  if (!S_ISREG(st.st_mode)) return result;  // "hardware binding blob is not a file"
  if (st.st_size < 1 || static_cast<std::size_t>(st.st_size) > kMaxSlotFileSize) {
    return result;  // "hardware binding blob size is invalid"
  }
  auto blob = read_bounded(path, kMaxSlotFileSize);
  if (!blob) return result;
  auto opened = backend.unseal(*blob);
  if (!opened) return result;
  // A content of another length is dropped; SecretBuffer zeroes it on release.
  if (opened->size() != kBindingSeedSize) return result;
  result.seed = std::move(*opened);
  return result;
}

// One slot write: its folder made private, then the slot replaced as every small private file
// is (a fresh exclusive temporary, flushed, renamed over it, the folder flushed).
bool write_one_slot(const fs::path& path, std::span<const std::uint8_t> blob) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return false;  // "hardware binding path has no parent"
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return false;
  (void)::chmod(parent.c_str(), 0700);
  return replace_private_file(path, blob);
}

HwResult<void> write_slots(const fs::path& slot_a, const fs::path& slot_b,
                           std::span<const std::uint8_t> blob) {
  if (blob.empty() || blob.size() > kMaxSlotFileSize) {
    return std::unexpected(HardwareError::security_module(kPersistFailed));
  }
  const bool a = write_one_slot(slot_a, blob);
  const bool b = write_one_slot(slot_b, blob);
  if (!a && !b) return std::unexpected(HardwareError::security_module(kPersistFailed));
  return {};
}

HwResult<SecretBuffer> into_secret_buffer(std::span<const std::uint8_t> seed) {
  auto buffer = vk::memory::alloc_secret_buffer_strict(seed.size());
  if (!buffer) {
    return std::unexpected(
        HardwareError::crypto("secure buffer creation failed: " + buffer.error().message()));
  }
  std::copy(seed.begin(), seed.end(), buffer->data());
  return std::move(*buffer);
}

}  // namespace

HwResult<SecretBuffer> load_hardware_binding_seed(TpmBackend& backend) {
  auto guard = seed_lock().lock();
  if (!backend.usable()) return std::unexpected(HardwareError::unavailable());
  auto folder = hardware_binding_dir_path();
  if (!folder) return std::unexpected(folder.error());
  const fs::path slot_a = *folder / kBindingSeedSlotA;
  const fs::path slot_b = *folder / kBindingSeedSlotB;

  std::array<std::uint8_t, kBindingSeedSize> seed{};
  vk::base::ScopeExit wipe([&bytes = seed] { secure_zero(bytes.data(), bytes.size()); });

  SlotRead a = read_slot(backend, slot_a);
  SlotRead b;
  if (!a.seed) b = read_slot(backend, slot_b);
  std::optional<SecretBuffer>& found = a.seed ? a.seed : b.seed;

  if (found) {
    std::copy(found->bytes().begin(), found->bytes().end(), seed.begin());
    found.reset();
    // Every successful load reseals and rewrites both slots, which repairs a damaged or stale
    // one. The seed is still good when neither slot can be written (a read-only home).
    auto sealed = backend.seal(seed);
    if (!sealed) return std::unexpected(sealed.error());
    (void)write_slots(slot_a, slot_b, *sealed);
  } else if (a.present || b.present) {
    // A damaged or foreign slot must never be silently replaced by a new binding.
    return std::unexpected(HardwareError::security_module(kUnreadable));
  } else {
    if (const int err = vk::crypto::fill_os_random(seed); err != 0) {
      return std::unexpected(HardwareError::crypto(
          "RNG failed: " + std::error_code(err, std::generic_category()).message()));
    }
    auto sealed = backend.seal(seed);
    if (!sealed) return std::unexpected(sealed.error());
    VK_TRY(write_slots(slot_a, slot_b, *sealed));
  }
  return into_secret_buffer(seed);
}

HwResult<SecretBuffer> get_hardware_binding_seed() {
  if (auto backend = get_counter_backend_override()) return load_hardware_binding_seed(*backend);
  auto backend = open_tpm_backend();
  if (!backend) return std::unexpected(backend.error());
  return load_hardware_binding_seed(**backend);
}

}  // namespace vk::hardware
