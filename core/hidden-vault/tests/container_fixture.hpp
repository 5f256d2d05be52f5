// Shared helpers of the container tests: cheap Argon2id, container creation in a temporary
// folder, and readers that open a container from its bytes the way the open code will (key zone,
// locator, header slots, metadata), so each test checks what is really on disk.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vk/crypto/crypto.hpp"
#include "vk/crypto/hydra.hpp"
#include "vk/hidden_vault/container.hpp"
#include "vk/hidden_vault/testing.hpp"
#include "vk/test/crash_io.hpp"
#include "vk/test/temp_dir.hpp"

namespace vk::hidden_vault::fixture {

inline constexpr std::string_view kPassword = "correct horse battery staple";
inline constexpr std::string_view kHiddenPassword = "a different hidden password";

inline SecretBuffer test_ark() {
  std::vector<std::uint8_t> ark(32);
  for (std::size_t i = 0; i < ark.size(); ++i) ark[i] = static_cast<std::uint8_t>(0xa0 + i);
  return vk::memory::copy_secret_from_slice(ark);
}

inline ContainerCreateOptions v14_options(const std::string& path, std::uint64_t size,
                                          std::uint8_t camouflage = kNoCamouflage) {
  ContainerCreateOptions o;
  o.path = path;
  o.size = size;
  o.camouflage = camouflage;
  o.v14 = true;
  o.with_outer_password(kPassword).with_ark(test_ark());
  return o;
}

inline ContainerCreateOptions legacy_options(const std::string& path, std::uint64_t size) {
  ContainerCreateOptions o;
  o.path = path;
  o.size = size;
  o.with_outer_password(kPassword).with_ark(test_ark());
  return o;
}

inline ByteView bytes_of(std::string_view text) {
  return vk::crypto::as_bytes(text);
}

// Unwraps the content key of `volume` from the key zone of `file` with the password and material.
inline std::optional<SecretBuffer> unwrap_cek(FileIo& file, std::uint64_t size,
                                              std::string_view password,
                                              const SecretBuffer& material, std::uint8_t volume) {
  auto root = derive_hydra_envelope_root(bytes_of(password));
  if (!root) return std::nullopt;
  const SecretBuffer salt = derive_volume_salt(bytes_of(password), volume);
  auto hw = derive_hw_contribution(material.bytes(), salt.bytes());
  if (!hw) return std::nullopt;
  for (int i = 0; i < 3; ++i) {
    auto wrapped = pread_exact_vec(file, wrapped_cek_offset(key_zone_start(size), volume, i), 60);
    if (!wrapped) continue;
    auto cek = unwrap_hardware_cek(*wrapped, root->bytes(), hw->bytes(), volume);
    if (cek) return std::move(*cek);
  }
  return std::nullopt;
}

// Opens the v14 outer volume of `file` as the open code does: key zone, locator, Argon2id, volume.
inline HvResult<std::optional<OpenContainer>> open_v14(std::unique_ptr<FileIo> file,
                                                       std::string_view password = kPassword,
                                                       const SecretBuffer& material = test_ark()) {
  auto size = file->size();
  if (!size) return std::unexpected(HiddenVaultError::from_io(size.error()));
  auto cek = unwrap_cek(*file, *size, password, material, kOuterVolume);
  if (!cek) return std::unexpected(HiddenVaultError::authentication_failed());
  auto locator = find_v14_locator(*file, *size, cek->bytes());
  if (!locator) return std::unexpected(locator.error());
  if (!*locator) return std::unexpected(HiddenVaultError::invalid_format("not v14"));
  auto key = derive_password_key(bytes_of(password), (*locator)->salt, (*locator)->params);
  if (!key) return std::unexpected(key.error());
  return open_v14_volume("image", std::move(file), *size, cek->bytes(), **locator, key->bytes());
}

struct LegacyView {
  V13Header header;
  std::vector<std::uint64_t> accepted_slots;
  std::vector<std::uint64_t> blob_places;
  VolumeData volume;
  SecretBuffer password_key;
};

// Reads a legacy volume from its derived places: key blob (hydra candidates), header slots
// (keyed candidates, newest counter by 8-bit serial arithmetic) and the metadata half.
inline std::optional<LegacyView> open_legacy(FileIo& file, std::string_view password = kPassword,
                                             std::uint8_t volume = kOuterVolume,
                                             const SecretBuffer& material = test_ark()) {
  auto size = file.size();
  if (!size) return std::nullopt;
  auto cek = unwrap_cek(file, *size, password, material, volume);
  if (!cek) return std::nullopt;
  auto root = derive_hydra_envelope_root(bytes_of(password));
  auto candidates = hydra_blob_candidates(root->bytes(), *size);
  if (!candidates) return std::nullopt;
  LegacyView view;
  std::optional<vk::crypto::HydraKeyBlob> blob;
  for (auto at : *candidates) {
    auto len_bytes = pread_exact_vec(file, at, 4);
    if (!len_bytes) continue;
    const std::uint32_t n = (*len_bytes)[0] | ((*len_bytes)[1] << 8) | ((*len_bytes)[2] << 16) |
                            (static_cast<std::uint32_t>((*len_bytes)[3]) << 24);
    if (n < 1 || n > 16384) continue;
    auto sealed = pread_exact_vec(file, at + 4, n);
    if (!sealed) continue;
    auto plain = vk::crypto::chacha20poly1305_open(cek->bytes(), *sealed,
                                                   vk::crypto::as_bytes(kHydraKeyEncV3Aad));
    if (!plain) continue;
    auto parsed = vk::crypto::parse_hydra_key_blob(plain->bytes());
    if (!parsed) continue;
    view.blob_places.push_back(at);
    if (!blob) blob = std::move(*parsed);
  }
  if (!blob) return std::nullopt;
  const SecretBuffer salt = derive_volume_salt(bytes_of(password), volume);
  auto opened = vk::crypto::open_hydra_secret_keys(*blob, bytes_of(password), salt.bytes());
  if (!opened) return std::nullopt;
  view.password_key = vk::memory::duplicate(opened->wrap_key);
  const std::string_view aad = volume == kOuterVolume ? kOuterHeaderAadV13 : kHiddenHeaderAadV13;
  auto slots = header_slot_candidates(view.password_key.bytes(), aad, *size);
  if (!slots) return std::nullopt;
  std::optional<V13Header> current;
  for (auto at : *slots) {
    auto sealed = pread_exact_vec(file, at, kSealedHeaderLen);
    if (!sealed) continue;
    auto h = open_v13_header(*sealed, view.password_key.bytes(), aad);
    if (!h) continue;
    view.accepted_slots.push_back(at);
    if (!current || static_cast<std::int8_t>(h->generation - current->generation) > 0) current = *h;
  }
  if (!current) return std::nullopt;
  view.header = *current;
  const std::uint64_t half = metadata_band_len(current->region_len) / 2;
  auto sealed = pread_exact_vec(file, current->region_start + (current->generation & 1) * half,
                                static_cast<std::size_t>(current->sealed_len));
  if (!sealed) return std::nullopt;
  auto storage = derive_volume_storage_key_v1(view.password_key.bytes(), volume);
  auto plain =
      vk::crypto::chacha20poly1305_open(storage->bytes(), *sealed, volume_index_label(volume));
  if (!plain) return std::nullopt;
  auto decoded = decode_volume_data(plain->bytes());
  if (!decoded) return std::nullopt;
  view.volume = std::move(*decoded);
  return view;
}

// Rebuilds an open legacy container over `file` from what open_legacy found.
inline OpenContainer legacy_container(std::unique_ptr<FileIo> file, LegacyView view,
                                      std::uint8_t volume = kOuterVolume) {
  OpenContainer c;
  c.file_len = *file->size();
  c.file = std::move(file);
  c.placement = Placement{view.header.region_start, view.header.region_len, view.header.sealed_len};
  c.volume = std::move(view.volume);
  c.volume_key = std::move(view.password_key);
  c.volume_byte = volume;
  c.rescue = view.header.rescue;
  c.legacy.counter = view.header.generation;
  c.legacy.header_slots = view.accepted_slots;
  c.legacy.header_aad =
      std::string(volume == kOuterVolume ? kOuterHeaderAadV13 : kHiddenHeaderAadV13);
  c.legacy.header = view.header;
  return c;
}

// A file entry with one run, for tests that change the file table.
inline FileTableEntry file_entry(const Uuid& parent, std::string name, std::uint8_t id_byte,
                                 std::vector<ChunkRun> runs = {}) {
  FileTableEntry e;
  e.id.fill(id_byte);
  e.parent_id = parent;
  e.name = std::move(name);
  e.chunks = std::move(runs);
  return e;
}

class ContainerTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  vk::test::TempDir dir_;
  testing::CheapArgon2 cheap_;
};

}  // namespace vk::hidden_vault::fixture

namespace vk::hidden_vault::fixture {

// Creates a container file and returns its bytes (the file is removed again).
inline vk::test::Image make_image(ContainerCreateOptions options) {
  const std::string p = options.path;
  {
    auto created = create_container_v14(std::move(options));
    EXPECT_TRUE(created) << (created ? "" : created.error().message());
  }
  auto bytes = vk::test::read_file(p);
  std::filesystem::remove(p);
  return bytes;
}

// Opens the v14 volume of an in-memory disk; fails the test when it does not open.
inline std::optional<OpenContainer> open_disk_v14(vk::test::CrashDisk& disk) {
  auto r = open_v14(disk.open());
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  if (!r || !*r) return std::nullopt;
  return std::move(**r);
}

inline std::optional<OpenContainer> open_image_v14(const vk::test::Image& image) {
  vk::test::CrashDisk disk(image);
  return open_disk_v14(disk);
}

}  // namespace vk::hidden_vault::fixture
