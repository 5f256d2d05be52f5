#include "vk/hardware/ark_blob.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "vk/base/try.hpp"
#include "vk/codec/msgpack.hpp"
#include "vk/crypto/crypto.hpp"

namespace vk::hardware {
namespace {

using vk::codec::Reader;
using vk::codec::Writer;

constexpr std::string_view kProviderNames[] = {"Tpm2Windows", "Tpm2Linux", "SecureEnclave",
                                               "Deterministic"};

constexpr vk::codec::FieldSpec kPolicyFields[] = {
    {"pcr_binding"},    {"pin_required"},      {"min_pin_length"},
    {"max_pin_length"}, {"lockout_threshold"}, {"lockout_duration_secs"},
};
constexpr vk::codec::RecordSpec kPolicySpec{"ArkPolicy", kPolicyFields};

constexpr vk::codec::FieldSpec kBlobFields[] = {
    {"version"},
    {"provider"},
    {"key_id"},
    {"policy"},
    {"wrapped_ark"},
    {"pin_salt"},
    {"pin_verifier"},
    {"created_at"},
    {"last_validated"},
    {"rotation_counter"},
    {"failed_attempts"},
    {"last_failed_at"},
    {"pin_argon2_iterations"},
};
constexpr vk::codec::RecordSpec kBlobSpec{"ArkBlob", kBlobFields};

void write_policy(Writer& w, const ArkPolicy& policy) {
  w.map_header(6);
  w.key("pcr_binding");
  w.array_header(policy.pcr_binding.size());
  for (const auto& binding : policy.pcr_binding) {
    w.array_header(2);
    w.u64(binding.index);
    w.bytes(binding.digest);
  }
  w.key("pin_required");
  w.boolean(policy.pin_required);
  w.key("min_pin_length");
  w.u64(policy.min_pin_length);
  w.key("max_pin_length");
  w.u64(policy.max_pin_length);
  w.key("lockout_threshold");
  w.u64(policy.lockout_threshold);
  w.key("lockout_duration_secs");
  w.u64(policy.lockout_duration_secs);
}

template <class T>
vk::codec::Result<void> assign(vk::codec::Result<T> value, T& out) {
  if (!value) return std::unexpected(value.error());
  out = *value;
  return {};
}

template <std::size_t N>
vk::codec::Result<void> read_exact(Reader& r, std::array<std::uint8_t, N>& out) {
  std::vector<std::uint8_t> bytes;
  VK_TRY(r.read_bytes(bytes));
  if (bytes.size() != N) {
    return std::unexpected(vk::codec::invalid_length_error(
        bytes.size(), "an array of " + std::to_string(N) + " bytes"));
  }
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return {};
}

vk::codec::Result<void> read_policy(Reader& r, ArkPolicy& policy) {
  return r.read_record(kPolicySpec, [&](Reader& f, std::size_t index) -> vk::codec::Result<void> {
    switch (index) {
      case 0:
        policy.pcr_binding.clear();
        return vk::codec::read_list(f, policy.pcr_binding, [](Reader& e, PcrBinding& binding) {
          static constexpr vk::codec::FieldSpec kPairFields[] = {{"0"}, {"1"}};
          static constexpr vk::codec::RecordSpec kPair{"(u32, [u8; 32])", kPairFields};
          return e.read_record(kPair, [&](Reader& p, std::size_t i) -> vk::codec::Result<void> {
            if (i == 0) return assign(p.read_u32(), binding.index);
            return read_exact(p, binding.digest);
          });
        });
      case 1:
        return assign(f.read_bool(), policy.pin_required);
      case 2:
        return assign(f.read_u8(), policy.min_pin_length);
      case 3:
        return assign(f.read_u8(), policy.max_pin_length);
      case 4:
        return assign(f.read_u8(), policy.lockout_threshold);
      default:
        return assign(f.read_u32(), policy.lockout_duration_secs);
    }
  });
}

std::string os_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

bool absolute(const char* value) {
  return value != nullptr && value[0] == '/';
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_ark_blob(const ArkBlob& blob) {
  Writer w;
  w.map_header(13);
  w.key("version");
  w.u64(blob.version);
  w.key("provider");
  w.text(kProviderNames[static_cast<std::size_t>(blob.provider)]);
  w.key("key_id");
  w.bytes(blob.key_id);
  w.key("policy");
  write_policy(w, blob.policy);
  w.key("wrapped_ark");
  w.bytes(blob.wrapped_ark);
  w.key("pin_salt");
  w.bytes(blob.pin_salt);
  w.key("pin_verifier");
  w.bytes(blob.pin_verifier);
  w.key("created_at");
  w.u64(blob.created_at);
  w.key("last_validated");
  w.u64(blob.last_validated);
  w.key("rotation_counter");
  w.u64(blob.rotation_counter);
  w.key("failed_attempts");
  w.u64(blob.failed_attempts);
  w.key("last_failed_at");
  w.u64(blob.last_failed_at);
  w.key("pin_argon2_iterations");
  w.u64(blob.pin_argon2_iterations);
  auto out = w.finish();
  if (!out) return std::unexpected(out.error().message());
  return std::move(*out);
}

std::expected<ArkBlob, std::string> decode_ark_blob(std::span<const std::uint8_t> bytes) {
  ArkBlob blob;
  Reader r(bytes);
  auto status =
      r.read_record(kBlobSpec, [&](Reader& f, std::size_t index) -> vk::codec::Result<void> {
        switch (index) {
          case 0:
            return assign(f.read_u8(), blob.version);
          case 1: {
            auto variant = f.read_variant("ArkProvider", kProviderNames);
            if (!variant) return std::unexpected(variant.error());
            blob.provider = static_cast<ArkProvider>(*variant);
            return {};
          }
          case 2:
            return read_exact(f, blob.key_id);
          case 3:
            return read_policy(f, blob.policy);
          case 4:
            return f.read_bytes(blob.wrapped_ark);
          case 5:
            return read_exact(f, blob.pin_salt);
          case 6:
            return read_exact(f, blob.pin_verifier);
          case 7:
            return assign(f.read_u64(), blob.created_at);
          case 8:
            return assign(f.read_u64(), blob.last_validated);
          case 9:
            return assign(f.read_u32(), blob.rotation_counter);
          case 10:
            return assign(f.read_u8(), blob.failed_attempts);
          case 11:
            return assign(f.read_u64(), blob.last_failed_at);
          default:
            return assign(f.read_u32(), blob.pin_argon2_iterations);
        }
      });
  if (!status) return std::unexpected(status.error().message());
  return blob;
}

std::optional<std::filesystem::path> ark_blob_path() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (absolute(data_home)) return std::filesystem::path(data_home) / "vornakite" / "ark.blob";
  const char* home = std::getenv("HOME");
  if (absolute(home)) {
    return std::filesystem::path(home) / ".local" / "share" / "vornakite" / "ark.blob";
  }
  return std::nullopt;
}

ArkBlobLoad load_ark_blob(const std::filesystem::path& path) {
  ArkBlobLoad load;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return load;  // Missing
    load.status = ArkBlobLoad::Status::Unreadable;
    load.io = std::error_code(errno, std::generic_category());
    load.detail = load.io.message();
    return load;
  }
  std::vector<std::uint8_t> bytes;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_size > static_cast<off_t>(kMaxArkBlobFileSize)) {
    ::close(fd);
    load.status = ArkBlobLoad::Status::Undecodable;
    load.detail = "file of " + std::to_string(info.st_size) + " bytes is too large";
    return load;
  }
  std::uint8_t buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      load.status = ArkBlobLoad::Status::Unreadable;
      load.io = std::error_code(errno, std::generic_category());
      load.detail = load.io.message();
      ::close(fd);
      return load;
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
    if (bytes.size() > kMaxArkBlobFileSize) {
      ::close(fd);
      load.status = ArkBlobLoad::Status::Undecodable;
      load.detail = "file is too large";
      return load;
    }
  }
  ::close(fd);
  auto decoded = decode_ark_blob(bytes);
  if (!decoded) {
    load.status = ArkBlobLoad::Status::Undecodable;
    load.detail = decoded.error();
    return load;
  }
  load.status = ArkBlobLoad::Status::Loaded;
  load.blob = std::move(*decoded);
  return load;
}

std::expected<void, std::string> write_ark_blob_atomically(const std::filesystem::path& path,
                                                           const ArkBlob& blob) {
  const std::filesystem::path folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    if (!std::filesystem::exists(folder, ec)) {
      std::filesystem::create_directories(folder, ec);
      if (ec) return std::unexpected("Cannot create ARK directory: " + ec.message());
      (void)::chmod(folder.c_str(), 0700);
    }
  }
  auto encoded = encode_ark_blob(blob);
  if (!encoded) return std::unexpected("ARK blob serialization failed: " + encoded.error());

  std::array<std::uint8_t, 8> suffix{};
  if (vk::crypto::fill_os_random(suffix) != 0) {
    return std::unexpected("Cannot write ARK blob: random source failed");
  }
  std::string name = ".vktmp-ark.blob-";
  for (const auto b : suffix) {
    static constexpr char kHex[] = "0123456789abcdef";
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  const std::filesystem::path temp = (folder.empty() ? std::filesystem::path(".") : folder) / name;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("Cannot write ARK blob: " + os_text(errno));
  const auto fail = [&](const char* prefix, int error) {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(std::string(prefix) + os_text(error));
  };
  std::size_t written = 0;
  while (written < encoded->size()) {
    const ssize_t n = ::write(fd, encoded->data() + written, encoded->size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("ARK blob write failed: ", errno);
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("ARK blob fsync failed: ", errno);
  ::close(fd);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return std::unexpected("ARK blob rename failed: " + os_text(error));
  }
  // The rename itself must survive a crash too.
  const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace vk::hardware
