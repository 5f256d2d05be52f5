#include "vk/vault/session.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "vk/base/try.hpp"
#include "vk/base/unique_fd.hpp"
#include "vk/crypto/crypto.hpp"

namespace vk::vault {
namespace {

using vk::stego::StegoMode;

constexpr std::uint8_t kPngSignature[8] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a};
constexpr std::size_t kSealOverhead = 28;

VaultError io_error(const std::string& message) {
  return VaultError::crypto("IO: " + message);
}

std::string errno_text(int err) {
  return std::strerror(err);
}

std::expected<Bytes, VaultError> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error("Failed to read carrier: " + errno_text(errno)));
  const vk::base::UniqueFd closer(fd);
  Bytes out;
  std::uint8_t buf[65536];
  while (true) {
    const ssize_t r = ::read(fd, buf, sizeof(buf));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(io_error("Failed to read carrier: " + errno_text(errno)));
    if (r == 0) break;
    try {
      out.insert(out.end(), buf, buf + r);
    } catch (const std::bad_alloc&) {
      return std::unexpected(io_error("Failed to read carrier: out of memory"));
    }
  }
  return out;
}

bool write_all(int fd, std::span<const std::uint8_t> bytes, int& err) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      err = errno;
      return false;
    }
    done += static_cast<std::size_t>(w);
  }
  return true;
}

bool fsync_retry(int fd, int& err) {
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    err = errno;
    return false;
  }
  return true;
}

}  // namespace

std::expected<vk::stego::Picture, VaultError> load_carrier(const std::filesystem::path& path) {
  auto file = read_whole_file(path);
  if (!file) return std::unexpected(file.error());
  if (file->size() >= 8 && std::memcmp(file->data(), kPngSignature, 8) == 0) {
    if (file->size() >= 16) {
      VK_TRY(rewrite_legacy_marker(*file));
    }
    auto picture = vk::stego::decode_png(*file);
    if (!picture) {
      const auto& e = picture.error();
      if (e.kind == vk::stego::PictureErrorKind::TooLarge) {
        return std::unexpected(io_error("Failed to load carrier: picture too large (" +
                                        std::to_string(e.width) + "x" + std::to_string(e.height) +
                                        ")"));
      }
      return std::unexpected(io_error("Failed to load carrier: " + e.message()));
    }
    return std::move(*picture);
  }
  auto picture = vk::stego::decode_picture_file(path);
  if (!picture)
    return std::unexpected(io_error("Failed to load carrier: " + picture.error().message()));
  return std::move(*picture);
}

vk::stego::PictureResult<Bytes> encode_carrier_png(const vk::stego::Picture& picture) {
  return vk::stego::encode_png(picture);
}

std::expected<void, VaultError> swap_carrier_into_place(const std::filesystem::path& carrier_path,
                                                        std::span<const std::uint8_t> bytes) {
  const std::filesystem::path dir = carrier_path.parent_path();
  if (dir.empty()) return std::unexpected(io_error("Carrier path has no parent directory"));
  auto random = vk::crypto::random_bytes(12);
  if (!random) {
    return std::unexpected(io_error("RNG for temp path failed: " + random.error().message()));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = ".";
  for (std::uint8_t b : *random) {
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  const std::filesystem::path temp = dir / name;

  // The carrier's permission bits; set-id and sticky bits are never given to a file this process
  // writes, whatever the old carrier had.
  mode_t mode = 0644;
  struct stat st {};
  if (::stat(carrier_path.c_str(), &st) == 0) mode = st.st_mode & 0777;

  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return std::unexpected(io_error("Failed to create temp carrier: " + errno_text(errno)));
  auto fail = [&](const std::string& message) {
    ::unlink(temp.c_str());
    return std::unexpected(io_error(message));
  };
  int err = 0;
  if (!write_all(fd, bytes, err)) {
    ::close(fd);
    return fail("Failed to write temp carrier: " + errno_text(err));
  }
  if (!fsync_retry(fd, err)) {
    ::close(fd);
    return fail("Failed to flush temp carrier: " + errno_text(err));
  }
  if (::fchmod(fd, mode) != 0) {
    err = errno;
    ::close(fd);
    return fail("Failed to restore carrier mode: " + errno_text(err));
  }
  ::close(fd);
  if (::rename(temp.c_str(), carrier_path.c_str()) != 0) {
    return fail("Failed to swap carrier into place: " + errno_text(errno));
  }
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

namespace {

std::expected<void, VaultError> save_dirty(StegoVaultSession& session);

}  // namespace

std::expected<void, VaultError> save_stego_vault(StegoVaultSession& session) {
  if (!session.dirty) return {};
  try {
    return save_dirty(session);
  } catch (const std::bad_alloc&) {
    return std::unexpected(VaultError::serialization("out of memory"));
  }
}

namespace {

std::expected<void, VaultError> save_dirty(StegoVaultSession& session) {
  if (!session.carrier_path)
    return std::unexpected(VaultError::crypto("Config: No carrier path set"));
  if (!session.record) return std::unexpected(VaultError::operation_failed(VaultErrorKind::Locked));
  if (!session.header) {
    return std::unexpected(VaultError::crypto("Config: No embedded header - cannot save"));
  }
  auto plain = write_vault_record(*session.record);
  if (!plain) return std::unexpected(plain.error());
  auto sealed = vk::crypto::chacha20poly1305_seal(session.vault_key.bytes(), *plain, {});
  if (!sealed) return std::unexpected(VaultError::crypto(sealed.error().message()));
  if (!session.other_region) {
    return std::unexpected(VaultError::crypto("Config: No other volume data - cannot save"));
  }
  const Bytes& outer = session.hidden_active ? *session.other_region : *sealed;
  const Bytes& hidden = session.hidden_active ? *sealed : *session.other_region;

  StegoVaultHeader header = *session.header;
  header.version = 8;
  const std::uint64_t hidden_offset = std::uint64_t{header.outer_offset} + outer.size();
  if (hidden_offset > 0xffffffffu || hidden.size() > 0xffffffffu) {
    return std::unexpected(VaultError::crypto("Config: Region offsets exceed 32 bits"));
  }
  header.outer_size =
      static_cast<std::uint32_t>(outer.size() < kSealOverhead ? 0 : outer.size() - kSealOverhead);
  header.hidden_offset = static_cast<std::uint32_t>(hidden_offset);
  header.hidden_size =
      static_cast<std::uint32_t>(hidden.size() < kSealOverhead ? 0 : hidden.size() - kSealOverhead);
  set_outer_integrity(header, outer);
  set_hidden_integrity(header, hidden);

  const StegoMode mode = session.stealth ? StegoMode::Stealth : StegoMode::Default;
  auto container = build_container(mode, header, outer, hidden);
  if (!container) return std::unexpected(container.error());

  auto picture = load_carrier(*session.carrier_path);
  if (!picture) return std::unexpected(picture.error());
  const auto capacity = vk::stego::stego_capacity(mode, picture->width, picture->height);
  if (container->size() > capacity.max_payload_bytes) {
    return std::unexpected(
        VaultError::crypto("Capacity: Payload (" + std::to_string(container->size()) +
                           " bytes) exceeds carrier capacity (" +
                           std::to_string(capacity.max_payload_bytes) + " bytes)"));
  }
  if (auto embedded = vk::stego::stego_embed(mode, *picture, *container, session.vault_key.bytes());
      !embedded) {
    return std::unexpected(VaultError::crypto("Stego: " + embedded.error().message()));
  }
  auto file = encode_carrier_png(*picture);
  if (!file) {
    return std::unexpected(
        VaultError::crypto("IO: Failed to encode PNG: " + file.error().message()));
  }
  Bytes bytes = std::move(*file);
  if (mode == StegoMode::Default) {
    auto marked = insert_marker_chunk(std::move(bytes));
    if (!marked) return std::unexpected(marked.error());
    bytes = std::move(*marked);
  }
  VK_TRY(swap_carrier_into_place(*session.carrier_path, bytes));
  session.header = std::move(header);
  session.dirty = false;
  return {};
}

}  // namespace

std::expected<Uuid, VaultError> append_vault_entry(StegoVaultSession& session, VaultEntry entry,
                                                   const Clock& now) {
  if (!session.record) return std::unexpected(VaultError::operation_failed(VaultErrorKind::Locked));
  auto& entries = session.record->payload.entries;
  if (entries.size() >= session.entry_limit) {
    return std::unexpected(VaultError::operation_failed(VaultErrorKind::VaultFull));
  }
  const Uuid id = entry.id;
  try {
    entries.push_back(std::move(entry));
  } catch (const std::bad_alloc&) {
    return std::unexpected(VaultError::serialization("out of memory"));
  }
  session.record->header.entry_count = entries.size();
  session.record->header.modified_at = now();
  session.dirty = true;
  return id;
}

bool remove_stego_vault_entry(StegoVaultSession& session, const Uuid& id, const Clock& now) {
  session.dirty = true;
  if (!session.record) return false;
  auto& entries = session.record->payload.entries;
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const VaultEntry& entry) { return entry.id == id; });
  if (it == entries.end()) return false;
  for (auto& field : it->fields) field.value.wipe();
  if (it->notes) vk::memory::secure_zero(it->notes->data(), it->notes->capacity());
  entries.erase(it);
  session.record->header.entry_count = entries.size();
  session.record->header.modified_at = now();
  return true;
}

std::expected<std::vector<TotpAccount>, VaultError> clone_totp_accounts(
    const StegoVaultSession& session) {
  if (!session.record) return std::unexpected(VaultError::operation_failed(VaultErrorKind::Locked));
  try {
    return session.record->payload.settings.totp_accounts;
  } catch (const std::bad_alloc&) {
    return std::unexpected(VaultError::serialization("out of memory"));
  }
}

std::expected<void, VaultError> replace_totp_accounts(StegoVaultSession& session,
                                                      std::vector<TotpAccount> accounts,
                                                      const Clock& now) {
  if (!session.record) return std::unexpected(VaultError::operation_failed(VaultErrorKind::Locked));
  session.record->payload.settings.totp_accounts = std::move(accounts);
  session.record->header.modified_at = now();
  return {};
}

}  // namespace vk::vault
