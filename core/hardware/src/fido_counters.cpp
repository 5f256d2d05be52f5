#include "vk/hardware/fido_counters.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <mutex>

#include "vk/base/unique_fd.hpp"
#include "vk/codec/json.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/hardware/app_home.hpp"
#include "vk/hardware/sealed_blob.hpp"
#include "vk/memory/secret_buffer.hpp"

namespace vk::hardware {
namespace {

namespace json = vk::codec::json;

// Read-check-write of the store is one step per process: two overlapping sign-ins must not both
// read the old file and lose one of their counters to the later rename.
std::mutex g_store_mutex;

std::mutex g_fault_mutex;
FidoCounterWriteFault& fault_slot() {
  static FidoCounterWriteFault slot;
  return slot;
}

int injected_fault(std::string_view step) {
  std::lock_guard lock(g_fault_mutex);
  return fault_slot() ? fault_slot()(step) : 0;
}

// The whole file through a descriptor that refuses a link at the last component, if it is a
// regular file within the size limit.
std::optional<std::vector<std::uint8_t>> read_store_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  const vk::base::UniqueFd close_fd(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_size > static_cast<off_t>(kFidoCounterStoreMaxBytes)) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
    // The file may grow between the size check and the read.
    if (bytes.size() > kFidoCounterStoreMaxBytes) return std::nullopt;
  }
  return bytes;
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

// The app home folder with its missing parents; the folder itself, when made here, only for the
// user.
bool ensure_home(const std::filesystem::path& home) {
  struct stat info {};
  if (::lstat(home.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
  std::error_code ec;
  if (home.has_parent_path()) std::filesystem::create_directories(home.parent_path(), ec);
  if (ec) return false;
  if (::mkdir(home.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return ::lstat(home.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Replaces the store through a temporary of a fresh random name. Any failure leaves the previous
// store in place and no temporary behind.
void write_store(const std::filesystem::path& home, std::span<const std::uint8_t> blob) {
  if (!ensure_home(home)) return;
  std::array<std::uint8_t, 8> suffix{};
  if (vk::crypto::fill_os_random(suffix) != 0) return;
  std::string name(kFidoCounterTempPrefix);
  for (const auto b : suffix) {
    static constexpr char kHex[] = "0123456789abcdef";
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  const std::filesystem::path temp = home / name;
  if (injected_fault("create") != 0) return;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const auto fail = [&] {
    ::close(fd);
    ::unlink(temp.c_str());
  };
  if (injected_fault("write") != 0 || !write_all(fd, blob)) return fail();
  if (injected_fault("sync") != 0 || ::fsync(fd) != 0) return fail();
  ::close(fd);
  if (injected_fault("rename") != 0 ||
      ::rename(temp.c_str(), (home / kFidoCounterStoreName).c_str()) != 0) {
    ::unlink(temp.c_str());
    return;
  }
  const int dir = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
}

}  // namespace

std::string fido_counter_key(std::span<const std::uint8_t> credential_id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(credential_id.size() * 2);
  for (const auto b : credential_id) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::optional<FidoCounterStore> parse_fido_counter_plain(std::span<const std::uint8_t> plain) {
  if (plain.empty() || plain[0] != kFidoCounterStoreVersion) return std::nullopt;
  auto document = json::parse(plain.subspan(1));
  if (!document || !document->is_object()) return std::nullopt;
  const json::Value* counters = nullptr;
  for (const auto& member : document->object) {
    if (member.key != "counters") continue;  // other fields are ignored
    if (counters != nullptr) return std::nullopt;  // given twice
    counters = &member.value;
  }
  if (counters == nullptr || !counters->is_object()) return std::nullopt;
  FidoCounterStore store;
  for (const auto& member : counters->object) {
    if (member.value.kind != json::Kind::Unsigned ||
        member.value.unsigned_value > std::numeric_limits<std::uint32_t>::max()) {
      return std::nullopt;
    }
    store.counters[member.key] = static_cast<std::uint32_t>(member.value.unsigned_value);
  }
  return store;
}

std::vector<std::uint8_t> encode_fido_counter_plain(const FidoCounterStore& store) {
  std::string text = "{\"counters\":{";
  bool first = true;
  for (const auto& [key, value] : store.counters) {
    json::append_key(text, key, first);
    text += std::to_string(value);
    first = false;
  }
  text += "}}";
  std::vector<std::uint8_t> out;
  out.reserve(text.size() + 1);
  out.push_back(kFidoCounterStoreVersion);
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

std::optional<FidoCounterStore> read_fido_counter_store(const std::filesystem::path& home) {
  auto bytes = read_store_file(home / kFidoCounterStoreName);
  if (!bytes) return std::nullopt;
  auto plain = unseal_with_hardware(*bytes);
  if (!plain) return std::nullopt;
  return parse_fido_counter_plain(plain->bytes());
}

FidoCounterVerdict check_and_record_fido_counter(std::span<const std::uint8_t> credential_id,
                                                 std::uint32_t counter) {
  auto home = data_dir_path();
  if (!home || home->empty()) return FidoCounterVerdict::Accepted;
  const std::string key = fido_counter_key(credential_id);

  std::lock_guard lock(g_store_mutex);
  FidoCounterStore store = read_fido_counter_store(*home).value_or(FidoCounterStore{});
  if (const auto found = store.counters.find(key); found != store.counters.end()) {
    const std::uint32_t stored = found->second;
    const bool forward = counter > stored || (stored == 0 && counter == 0);
    if (!forward) return FidoCounterVerdict::Regressed;
  }
  // Under the lock the store read above is the current one; no second read is needed.
  auto& slot = store.counters[key];
  slot = std::max(slot, counter);
  auto plain = encode_fido_counter_plain(store);
  auto sealed = seal_with_hardware(plain);
  vk::memory::secure_zero(plain.data(), plain.size());
  if (!sealed) return FidoCounterVerdict::Accepted;
  write_store(*home, *sealed);
  return FidoCounterVerdict::Accepted;
}

#if defined(VORNAKITE_TEST_HOOKS)
namespace testing {
void set_fido_counter_write_fault(FidoCounterWriteFault fault) {
  std::lock_guard lock(g_fault_mutex);
  fault_slot() = std::move(fault);
}
}  // namespace testing
#endif

}  // namespace vk::hardware
