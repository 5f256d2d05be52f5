#include "vk/hidden_vault/file_io.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <openssl/evp.h>
#include "vk/base/try.hpp"
#include "vk/crypto/crypto.hpp"

namespace vk::hidden_vault {

IoResult<std::unique_ptr<PosixFileIo>> PosixFileIo::open_read_write(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::os(errno));
  return std::make_unique<PosixFileIo>(fd);
}

IoResult<std::unique_ptr<PosixFileIo>> PosixFileIo::create_exclusive(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::os(errno));
  return std::make_unique<PosixFileIo>(fd);
}

IoResult<std::size_t> PosixFileIo::pread(std::span<std::uint8_t> out, std::uint64_t offset) {
  if (!fd_) return std::unexpected(IoError::os(EBADF));
  for (;;) {
    const ssize_t n = ::pread(fd_.get(), out.data(), out.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(IoError::os(errno));
  }
}

IoResult<std::size_t> PosixFileIo::pwrite(std::span<const std::uint8_t> data,
                                          std::uint64_t offset) {
  if (!fd_) return std::unexpected(IoError::os(EBADF));
  for (;;) {
    const ssize_t n = ::pwrite(fd_.get(), data.data(), data.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(IoError::os(errno));
  }
}

IoResult<void> PosixFileIo::fsync() {
  if (!fd_) return std::unexpected(IoError::os(EBADF));
  while (::fsync(fd_.get()) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::os(errno));
  }
  return {};
}

void PosixFileIo::start_writeback(std::uint64_t offset, std::uint64_t len) {
  if (!fd_) return;
  (void)::sync_file_range(fd_.get(), static_cast<off_t>(offset), static_cast<off_t>(len),
                          SYNC_FILE_RANGE_WRITE);
}

IoResult<std::uint64_t> PosixFileIo::size() {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return std::unexpected(IoError::os(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

IoResult<void> PosixFileIo::truncate(std::uint64_t length) {
  while (::ftruncate(fd_.get(), static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::os(errno));
  }
  return {};
}

IoResult<void> PosixFileIo::lock_exclusive() {
  while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::os(errno));
  }
  return {};
}

IoResult<void> PosixFileIo::unlock() {
  while (::flock(fd_.get(), LOCK_UN) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::os(errno));
  }
  return {};
}

IoResult<std::int64_t> PosixFileIo::filesystem_type() {
  struct statfs st {};
  while (::fstatfs(fd_.get(), &st) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::os(errno));
  }
  return static_cast<std::int64_t>(st.f_type);
}

namespace {
std::uint64_t free_bytes(const struct statvfs& st) {
  const std::uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  return static_cast<std::uint64_t>(st.f_bavail) * unit;
}
}  // namespace

IoResult<std::uint64_t> PosixFileIo::available_bytes() {
  struct statvfs st {};
  while (::fstatvfs(fd_.get(), &st) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::os(errno));
  }
  return free_bytes(st);
}

void PosixFileIo::close() {
  fd_.reset();
}

IoResult<std::uint64_t> available_bytes_at(const std::string& directory) {
  struct statvfs st {};
  while (::statvfs(directory.c_str(), &st) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::os(errno));
  }
  return free_bytes(st);
}

IoResult<void> sync_directory(const std::string& directory) {
  int fd;
  do {
    fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::os(errno));
  PosixFileIo dir(fd);
  return dir.fsync();
}

HvResult<void> add_write_range(WriteSet& set, std::uint64_t start, std::uint64_t len) {
  if (start > UINT64_MAX - len)
    return std::unexpected(HiddenVaultError::corrupted("write_set_overflow"));
  if (len == 0) return std::unexpected(HiddenVaultError::corrupted("write_set_empty"));
  set.ranges.push_back({start, start + len});
  return {};
}

HvResult<void> pwrite_within_ranges(FileIo& file, std::uint64_t offset,
                                    std::span<const std::uint8_t> data, const WriteSet& set) {
  const bool overflow = offset > UINT64_MAX - data.size();
  bool inside = false;
  if (!overflow) {
    const std::uint64_t end = offset + data.size();
    for (const auto& r : set.ranges) {
      if (r.start <= offset && end <= r.end) {
        inside = true;
        break;
      }
    }
  }
  if (!inside)
    return std::unexpected(HiddenVaultError::corrupted("write outside the allowed ranges"));
  while (!data.empty()) {
    auto n = file.pwrite(data, offset);
    if (!n) {
      if (n.error().kind == IoErrorKind::Os && n.error().code == EINTR) continue;
      return std::unexpected(HiddenVaultError::from_io(n.error()));
    }
    if (*n == 0) return std::unexpected(HiddenVaultError::from_io(IoError::write_zero()));
    data = data.subspan(*n);
    offset += *n;
  }
  return {};
}

HvResult<void> pread_exact(FileIo& file, std::uint64_t offset, std::span<std::uint8_t> out) {
  while (!out.empty()) {
    auto n = file.pread(out, offset);
    if (!n) {
      if (n.error().kind == IoErrorKind::Os && n.error().code == EINTR) continue;
      return std::unexpected(HiddenVaultError::from_io(n.error()));
    }
    if (*n == 0) return std::unexpected(HiddenVaultError::from_io(IoError::unexpected_eof()));
    out = out.subspan(*n);
    offset += *n;
  }
  return {};
}

HvResult<std::vector<std::uint8_t>> pread_exact_vec(FileIo& file, std::uint64_t offset,
                                                    std::size_t len) {
  std::vector<std::uint8_t> out(len, 0);
  if (len == 0) return out;
  VK_TRY(pread_exact(file, offset, out));
  return out;
}

HvResult<void> sync_file(FileIo& file) {
  for (;;) {
    auto r = file.fsync();
    if (r) return {};
    if (r.error().kind == IoErrorKind::Os && r.error().code == EINTR) continue;
    return std::unexpected(HiddenVaultError::from_io(r.error()));
  }
}

// AES-256-CTR keystream under a key from the OS random source: several GB/s with AES-NI, so
// filling a container costs little more than writing it.
struct RandomFiller::State {
  EVP_CIPHER_CTX* ctx = nullptr;
  ~State() { EVP_CIPHER_CTX_free(ctx); }
};

RandomFiller::RandomFiller(RandomFiller&&) noexcept = default;
RandomFiller& RandomFiller::operator=(RandomFiller&&) noexcept = default;
RandomFiller::~RandomFiller() = default;

HvResult<RandomFiller> RandomFiller::create() {
  std::uint8_t key[48];  // key and initial counter block
  if (int e = vk::crypto::fill_os_random(key); e != 0) {
    return std::unexpected(hidden_vault_error_from_random(e));
  }
  RandomFiller f;
  f.state_ = std::make_unique<State>();
  f.state_->ctx = EVP_CIPHER_CTX_new();
  const bool ok = f.state_->ctx != nullptr &&
                  EVP_EncryptInit_ex(f.state_->ctx, EVP_aes_256_ctr(), nullptr, key, key + 32) == 1;
  vk::memory::secure_zero(key, sizeof(key));
  if (!ok) return std::unexpected(HiddenVaultError::crypto("random filler initialisation failed"));
  return f;
}

void RandomFiller::fill(std::span<std::uint8_t> out) {
  // The keystream is the encryption of zeros. Reading them from one small constant block, which
  // stays in the cache, spares a pass that would first zero the whole output.
  static constexpr std::size_t kZeroBlock = 16384;
  static const std::array<std::uint8_t, kZeroBlock> zeros{};
  while (!out.empty()) {
    const std::size_t n = std::min(out.size(), kZeroBlock);
    int written = 0;
    EVP_EncryptUpdate(state_->ctx, out.data(), &written, zeros.data(), static_cast<int>(n));
    out = out.subspan(n);
  }
}

HvResult<void> fill_random_within_ranges(FileIo& file, std::uint64_t offset, std::uint64_t len,
                                         const WriteSet& set, RandomFiller& filler) {
  std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min<std::uint64_t>(len, 65536)));
  while (len != 0) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(len, 65536));
    std::span<std::uint8_t> chunk(piece.data(), n);
    filler.fill(chunk);
    VK_TRY(pwrite_within_ranges(file, offset, chunk, set));
    offset += n;
    len -= n;
  }
  return {};
}

}  // namespace vk::hidden_vault
