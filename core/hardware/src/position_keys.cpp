#include "vk/hardware/position_keys.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include "vk/crypto/crypto.hpp"
#include "vk/hardware/app_home.hpp"
#include "vk/memory/zeroizing_allocator.hpp"
#include "vk/sync/poisonable_mutex.hpp"

namespace vk::hardware {
namespace {

namespace fs = std::filesystem;
using vk::memory::SecretBuffer;
using vk::memory::SecureBytes;

constexpr std::size_t kMaxSlotFileSize = 1 << 16;

// Serialises stores: each is a read-modify-write of both slots, and two overlapping ones would
// each write a list without the other's key. The lock guards no data, so a poisoned mark is
// ignored.
PoisonableMutex<int>& store_lock() {
  static PoisonableMutex<int> lock;
  return lock;
}

std::optional<CarrierPositionKeys> parse_record(std::span<const std::uint8_t> record) {
  if (record.size() < 2 || record[0] != 1 || record[1] > kMaxPositionKeys) return std::nullopt;
  const std::size_t count = record[1];
  if (record.size() != 2 + kPositionKeySize * count) return std::nullopt;
  CarrierPositionKeys keys;
  for (std::size_t i = 0; i < count; ++i) {
    keys.push_back(vk::memory::copy_secret_from_slice(
        record.subspan(2 + kPositionKeySize * i, kPositionKeySize)));
  }
  return keys;
}

std::optional<std::vector<std::uint8_t>> read_slot_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;  // missing or unreadable: skipped
  std::vector<std::uint8_t> out(kMaxSlotFileSize + 1);
  std::size_t used = 0;
  while (used < out.size()) {
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (used == 0 || used > kMaxSlotFileSize) return std::nullopt;
  out.resize(used);
  return out;
}

bool contains(const CarrierPositionKeys& keys, std::span<const std::uint8_t> key) {
  return std::any_of(keys.begin(), keys.end(), [&](const SecretBuffer& k) {
    return vk::crypto::constant_time_eq(k.bytes(), key);
  });
}

}  // namespace

HwResult<std::pair<fs::path, fs::path>> carrier_position_key_slot_paths() {
  auto folder = hardware_binding_dir_path();
  if (!folder) return std::unexpected(folder.error());
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) return std::unexpected(HardwareError::io_error(ec));
  (void)::chmod(folder->c_str(), 0700);
  return std::pair{*folder / kPositionKeysSlotA, *folder / kPositionKeysSlotB};
}

HwResult<CarrierPositionKeys> load_carrier_position_keys_with(TpmBackend& backend) {
  auto paths = carrier_position_key_slot_paths();
  if (!paths) return std::unexpected(paths.error());
  if (!backend.usable()) return std::unexpected(HardwareError::unavailable());
  for (const auto& path : {paths->first, paths->second}) {
    auto blob = read_slot_file(path);
    if (!blob) continue;
    auto opened = backend.unseal(*blob);
    if (!opened) continue;
    if (auto keys = parse_record(opened->bytes())) return std::move(*keys);
  }
  return CarrierPositionKeys{};
}

HwResult<CarrierPositionKeys> load_carrier_position_keys() {
  auto paths = carrier_position_key_slot_paths();
  if (!paths) return std::unexpected(paths.error());
  auto backend = open_tpm_backend();
  if (!backend) return std::unexpected(backend.error());
  return load_carrier_position_keys_with(**backend);
}

HwResult<void> store_carrier_position_key_with(TpmBackend& backend,
                                               std::span<const std::uint8_t> key) {
  if (key.size() != kPositionKeySize) {
    return std::unexpected(HardwareError::security_module("carrier position key size invalid"));
  }
  auto guard = store_lock().lock();
  auto keys = load_carrier_position_keys_with(backend);
  if (!keys) return std::unexpected(keys.error());
  if (contains(*keys, key)) return {};
  keys->insert(keys->begin(), vk::memory::copy_secret_from_slice(key));
  if (keys->size() > kMaxPositionKeys) keys->pop_back();

  SecureBytes record;
  record.reserve(2 + kPositionKeySize * keys->size());
  record.push_back(1);
  record.push_back(static_cast<std::uint8_t>(keys->size()));
  for (const auto& k : *keys) record.insert(record.end(), k.bytes().begin(), k.bytes().end());

  if (!backend.usable()) return std::unexpected(HardwareError::unavailable());
  auto sealed = backend.seal(record);
  if (!sealed) return std::unexpected(sealed.error());
  auto paths = carrier_position_key_slot_paths();
  if (!paths) return std::unexpected(paths.error());
  const bool a = replace_private_file(paths->first, *sealed);
  const bool b = replace_private_file(paths->second, *sealed);
  if (!a && !b) {
    return std::unexpected(
        HardwareError::security_module("could not persist carrier position keys"));
  }
  return {};
}

HwResult<void> store_carrier_position_key(std::span<const std::uint8_t> key) {
  auto backend = open_tpm_backend();
  if (!backend) return std::unexpected(backend.error());
  return store_carrier_position_key_with(**backend, key);
}

HwResult<PendingCarrierPositionKey> create_carrier_position_key() {
  SecretBuffer key = vk::memory::alloc_secret_buffer(kPositionKeySize);
  if (const int err = vk::crypto::fill_os_random(key.bytes()); err != 0) {
    return std::unexpected(HardwareError::crypto(
        "RNG failed: " + std::error_code(err, std::generic_category()).message()));
  }
  return PendingCarrierPositionKey(std::move(key));
}

}  // namespace vk::hardware
