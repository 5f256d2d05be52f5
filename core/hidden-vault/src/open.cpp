#include "vk/hidden_vault/open.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "vk/base/byte_order.hpp"
#include "vk/base/try.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/hidden_vault/volume_fs.hpp"

namespace vk::hidden_vault {
namespace {

using E = HiddenVaultError;

HvResult<std::unique_ptr<FileIo>> open_posix(const std::string& path) {
  auto f = PosixFileIo::open_read_write(path);
  if (!f) return std::unexpected(E::from_io(f.error()));
  return std::unique_ptr<FileIo>(std::move(*f));
}

// The legacy attempt on one volume once its content key unwrapped: key blob, header scan,
// metadata. nullopt: the structures are not there (the caller decides what that means).
struct LegacyFound {
  SecretBuffer volume_key;
  V13Scan scan;
};

HvResult<std::optional<LegacyFound>> find_legacy_volume(FileIo& file, std::uint64_t file_len,
                                                        ByteView envelope_root, ByteView cek,
                                                        ByteView password,
                                                        ByteView volume_password_key,
                                                        std::uint8_t volume_byte) {
  auto keys =
      read_hydra_key_blob(file, file_len, envelope_root, cek, password, volume_password_key);
  if (!keys) return std::optional<LegacyFound>();
  auto volume_key = copy_bytes_into_secret_buffer(keys->wrap_key.bytes());
  if (!volume_key) return std::unexpected(volume_key.error());
  const std::string_view aad =
      volume_byte == kHiddenVolume ? kHiddenHeaderAadV13 : kOuterHeaderAadV13;
  auto scan = scan_v13_header_slots(file, file_len, volume_key->bytes(), aad);
  if (!scan) return std::optional<LegacyFound>();
  return std::optional<LegacyFound>(LegacyFound{std::move(*volume_key), std::move(*scan)});
}

}  // namespace

HvResult<SecretBuffer> copy_bytes_into_secret_buffer(ByteView bytes) {
  auto copy = vk::memory::copy_secret_from_slice_strict(bytes);
  if (!copy) return std::unexpected(hidden_vault_error_from_memory(copy.error()));
  return std::move(*copy);
}

IoResult<void> read_exact_fd(int fd, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::os(errno));
    }
    if (n == 0) return std::unexpected(IoError::unexpected_eof());
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::optional<SecretBuffer> derive_hw_header_key(FileIo& file, std::uint64_t file_len,
                                                 ByteView envelope_root,
                                                 ByteView volume_password_key,
                                                 ByteView hardware_material,
                                                 std::uint8_t volume_byte) {
  auto contribution = derive_hw_contribution(hardware_material, volume_password_key);
  if (!contribution) return std::nullopt;
  const std::uint64_t zone = key_zone_start(file_len);
  for (int i = 0; i < 3; ++i) {
    const std::uint64_t at = wrapped_cek_offset(zone, volume_byte, i);
    if (at > file_len || file_len - at < kWrappedCekLen) continue;
    auto wrapped = pread_exact_vec(file, at, kWrappedCekLen);
    if (!wrapped) continue;
    auto cek = unwrap_hardware_cek(*wrapped, envelope_root, contribution->bytes(), volume_byte);
    if (cek) return std::move(*cek);
  }
  return std::nullopt;
}

HvResult<SecretBuffer> open_hydra_key_envelope_v3(ByteView sealed, ByteView cek) {
  auto plain =
      vk::crypto::chacha20poly1305_open(cek, sealed, vk::crypto::as_bytes(kHydraKeyEncV3Aad));
  if (!plain) return std::unexpected(hidden_vault_error_from_crypto(plain.error()));
  return std::move(*plain);
}

std::optional<vk::crypto::HydraKeypair> read_hydra_key_blob(FileIo& file, std::uint64_t file_len,
                                                            ByteView envelope_root, ByteView cek,
                                                            ByteView password,
                                                            ByteView volume_password_key) {
  auto candidates = hydra_blob_candidates(envelope_root, file_len);
  if (!candidates) return std::nullopt;
  for (const std::uint64_t at : *candidates) {
    auto len_bytes = pread_exact_vec(file, at, 4);
    std::uint32_t n = 0;
    if (!len_bytes || !vk::base::ByteReader(*len_bytes).read_le32(n)) continue;
    if (n < 1 || n > 16384) continue;
    auto sealed = pread_exact_vec(file, at + 4, n);
    if (!sealed) continue;
    auto plain = open_hydra_key_envelope_v3(*sealed, cek);
    if (!plain) continue;
    auto blob = vk::crypto::parse_hydra_key_blob(plain->bytes());
    if (!blob) continue;
    // Argon2id runs only here, once a candidate's envelope opened under the content key.
    auto keys = vk::crypto::open_hydra_secret_keys(*blob, password, volume_password_key);
    if (!keys) continue;
    return std::move(*keys);
  }
  return std::nullopt;
}

HvResult<V13Scan> scan_v13_header_slots(FileIo& file, std::uint64_t file_len, ByteView volume_key,
                                        std::string_view aad) {
  auto candidates = header_slot_candidates(volume_key, aad, file_len);
  if (!candidates) return std::unexpected(candidates.error());
  V13Scan scan;
  std::vector<V13Header> accepted;
  for (const std::uint64_t at : *candidates) {
    auto sealed = pread_exact_vec(file, at, kSealedHeaderLen);
    if (!sealed) return std::unexpected(sealed.error());
    auto header = open_v13_header(*sealed, volume_key, aad);
    if (!header) continue;
    scan.accepted_slots.push_back(at);
    accepted.push_back(*header);
  }
  if (accepted.empty()) return std::unexpected(E::authentication_failed());
  // The current header: the first accepted one, replaced only by a strictly newer generation.
  std::size_t current = 0;
  for (std::size_t i = 1; i < accepted.size(); ++i) {
    if (static_cast<std::int8_t>(accepted[i].generation - accepted[current].generation) > 0)
      current = i;
  }
  const std::uint8_t g = accepted[current].generation;
  scan.generations.push_back(accepted[current]);
  // Older generations, nearest first, one header each (the first found), as fallbacks.
  std::vector<V13Header> older;
  for (const auto& h : accepted) {
    if (h.generation == g) continue;
    if (std::any_of(older.begin(), older.end(),
                    [&](const V13Header& o) { return o.generation == h.generation; }))
      continue;
    older.push_back(h);
  }
  std::stable_sort(older.begin(), older.end(), [g](const V13Header& a, const V13Header& b) {
    return static_cast<std::uint8_t>(g - a.generation) <
           static_cast<std::uint8_t>(g - b.generation);
  });
  scan.generations.insert(scan.generations.end(), older.begin(), older.end());
  return scan;
}

HvResult<VolumeData> read_v13_metadata(FileIo& file, const V13Header& header, ByteView volume_key,
                                       std::uint8_t volume_byte) {
  const std::uint64_t half = metadata_band_len(header.region_len) / 2;
  if (header.sealed_len < 1 || header.sealed_len > half) {
    return std::unexpected(E::corrupted("index_cipher_len: " + std::to_string(header.sealed_len) +
                                        " not in (0, " + std::to_string(half) + "]"));
  }
  const std::uint64_t shift = (header.generation & 1) ? half : 0;
  if (header.region_start > UINT64_MAX - half)
    return std::unexpected(E::corrupted("index_region_overflow"));
  auto sealed = pread_exact_vec(file, header.region_start + shift,
                                static_cast<std::size_t>(header.sealed_len));
  if (!sealed) return std::unexpected(sealed.error());
  auto storage = derive_volume_storage_key_v1(volume_key, volume_byte);
  if (!storage) return std::unexpected(storage.error());
  auto plain =
      vk::crypto::chacha20poly1305_open(storage->bytes(), *sealed, volume_index_label(volume_byte));
  if (!plain) {
    return std::unexpected(
        hidden_vault_error_from_crypto(plain.error(), "volume index decrypt failed: "));
  }
  return decode_volume_data(plain->bytes());
}

HvResult<OpenContainer> open_v13_volume(std::string path, std::unique_ptr<FileIo> file,
                                        std::uint64_t file_len, SecretBuffer volume_key,
                                        SecretBuffer cek, std::uint8_t volume_byte,
                                        const V13Scan& scan) {
  if (scan.generations.empty()) return std::unexpected(E::authentication_failed());
  // A flush that failed between its metadata half and its header copies can leave some copies
  // naming a generation whose half was then torn; the copies of the generation before still
  // name an intact half, so older generations are tried before giving up.
  std::optional<HiddenVaultError> newest_error;
  for (const V13Header& header : scan.generations) {
    auto volume = read_v13_metadata(*file, header, volume_key.bytes(), volume_byte);
    if (!volume) {
      if (!newest_error) newest_error = volume.error();
      continue;
    }
    VK_TRY(check_vault_tree(*volume));
    OpenContainer c;
    c.path = std::move(path);
    c.file = std::move(file);
    c.file_len = file_len;
    c.placement = Placement{header.region_start, header.region_len, header.sealed_len};
    c.volume = std::move(*volume);
    c.flushed_data_end = volume_data_end(c.volume->file_table);
    c.volume_key = std::move(volume_key);
    c.content_key = std::move(cek);
    c.volume_byte = volume_byte;
    c.rescue = header.rescue;
    c.legacy.counter = header.generation;
    c.legacy.header_slots = scan.accepted_slots;
    c.legacy.header_aad =
        std::string(volume_byte == kHiddenVolume ? kHiddenHeaderAadV13 : kOuterHeaderAadV13);
    c.legacy.header = header;
    return c;
  }
  return std::unexpected(std::move(*newest_error));
}

HvResult<std::optional<OpenContainer>> open_v14_container(const std::string& path, FileIo& file,
                                                          std::uint64_t file_len, ByteView cek,
                                                          ByteView password,
                                                          const FileOpener& opener) {
  auto locator = find_v14_locator(file, file_len, cek);
  if (!locator) return std::unexpected(locator.error());
  if (!*locator) return std::optional<OpenContainer>();
  auto password_key = vk::crypto::argon2id_derive(password, (*locator)->salt, (*locator)->params);
  if (!password_key) return std::unexpected(hidden_vault_error_from_crypto(password_key.error()));
  auto own = opener();
  if (!own) return std::unexpected(own.error());
  return open_v14_volume(path, std::move(*own), file_len, cek, **locator, password_key->bytes());
}

HvResult<PasswordOpening> open_for_password(const FileOpener& opener, ByteView password) {
  auto opened = opener();
  if (!opened) return std::unexpected(opened.error());
  std::unique_ptr<FileIo> file = std::move(*opened);
  auto size = file->size();
  if (!size) return std::unexpected(E::from_io(size.error()));
  SecretBuffer outer_salt = derive_volume_salt(password, kOuterVolume);
  SecretBuffer hidden_salt = derive_volume_salt(password, kHiddenVolume);
  auto root = derive_hydra_envelope_root(password);
  if (!root) return std::unexpected(root.error());
  return PasswordOpening{std::move(file), *size, std::move(outer_salt), std::move(hidden_salt),
                         std::move(*root)};
}

HvResult<OpenContainer> open_container_file(std::string path, const FileOpener& opener,
                                            ByteView password, ByteView hardware_material) {
  auto opening = open_for_password(opener, password);
  if (!opening) return std::unexpected(opening.error());
  auto& [file, file_len, outer_salt, hidden_salt, root] = *opening;

  // Hidden volume first; any failure before its metadata leaves no trace.
  if (auto cek = derive_hw_header_key(*file, file_len, root.bytes(), hidden_salt.bytes(),
                                      hardware_material, kHiddenVolume)) {
    auto found = find_legacy_volume(*file, file_len, root.bytes(), cek->bytes(), password,
                                    hidden_salt.bytes(), kHiddenVolume);
    if (!found) return std::unexpected(found.error());
    if (*found) {
      return open_v13_volume(std::move(path), std::move(file), file_len,
                             std::move((*found)->volume_key), std::move(*cek), kHiddenVolume,
                             (*found)->scan);
    }
  }

  auto cek = derive_hw_header_key(*file, file_len, root.bytes(), outer_salt.bytes(),
                                  hardware_material, kOuterVolume);
  if (!cek) return std::unexpected(E::authentication_failed());
  auto v14 = open_v14_container(path, *file, file_len, cek->bytes(), password, opener);
  if (!v14) return std::unexpected(v14.error());
  if (*v14) return std::move(**v14);
  auto found = find_legacy_volume(*file, file_len, root.bytes(), cek->bytes(), password,
                                  outer_salt.bytes(), kOuterVolume);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(E::authentication_failed());
  return open_v13_volume(std::move(path), std::move(file), file_len,
                         std::move((*found)->volume_key), std::move(*cek), kOuterVolume,
                         (*found)->scan);
}

HvResult<OpenContainer> open_container(const std::string& path, ByteView password,
                                       ByteView hardware_material) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(E::not_found(path));
  return open_container_file(
      path, [&path] { return open_posix(path); }, password, hardware_material);
}

HvResult<OpenContainer> open_container_with_hw_seed(const std::string& path, ByteView password) {
  auto seed = load_container_hw_seed();
  if (!seed) return std::unexpected(seed.error());
  return open_container(path, password, seed->bytes());
}

}  // namespace vk::hidden_vault
