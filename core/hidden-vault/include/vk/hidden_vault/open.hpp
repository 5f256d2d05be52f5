// Opening a container with a password: trial decryption of the hidden volume's structures, then
// the outer volume's (format 14 first, then the legacy structures). A wrong password and a
// missing structure look the same from outside.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vk/crypto/hydra.hpp"
#include "vk/hidden_vault/container.hpp"

namespace vk::hidden_vault {

// Opens the container file for reading and writing; the open calls it once for the descriptor
// of the trials and once more for a v14 volume, which keeps its own.
using FileOpener = std::function<HvResult<std::unique_ptr<FileIo>>()>;

// Opens the volume `password` belongs to, with `hardware_material` (the machine's seed or the
// App Root Key). NotFound with the path, Io, AuthenticationFailed, or the failing step's error.
[[nodiscard]] HvResult<OpenContainer> open_container(const std::string& path, ByteView password,
                                                     ByteView hardware_material);
// The same with this machine's hardware-binding seed (HardwareBindingFailed without one).
[[nodiscard]] HvResult<OpenContainer> open_container_with_hw_seed(const std::string& path,
                                                                  ByteView password);
// open_container over a caller's way of opening the file (the path is not looked at).
[[nodiscard]] HvResult<OpenContainer> open_container_file(std::string path,
                                                          const FileOpener& opener,
                                                          ByteView password,
                                                          ByteView hardware_material);

// The content key of volume `volume_byte`: the first of the three hardware-wrapped copies in the
// key area that unwraps; nullopt when none does (a copy beyond the file's end is skipped).
[[nodiscard]] std::optional<SecretBuffer> derive_hw_header_key(FileIo& file, std::uint64_t file_len,
                                                               ByteView envelope_root,
                                                               ByteView volume_password_key,
                                                               ByteView hardware_material,
                                                               std::uint8_t volume_byte);

// Opens a sealed Hydra key envelope (format 3) under the content key.
[[nodiscard]] HvResult<SecretBuffer> open_hydra_key_envelope_v3(ByteView sealed, ByteView cek);

// The key set of the first Hydra key blob candidate that passes every step; nullopt when none.
[[nodiscard]] std::optional<vk::crypto::HydraKeypair> read_hydra_key_blob(
    FileIo& file, std::uint64_t file_len, ByteView envelope_root, ByteView cek, ByteView password,
    ByteView volume_password_key);

// The header copies a legacy scan accepted: every accepted slot (in scan order) and the distinct
// generations, newest first by 8-bit serial arithmetic (the current one first).
struct V13Scan {
  std::vector<std::uint64_t> accepted_slots;
  std::vector<V13Header> generations;
};

// SizeTooSmall, Crypto "invalid_key_len", Corrupted "header_slot_candidates_banded", Io for a
// failed read, AuthenticationFailed when no slot is accepted.
[[nodiscard]] HvResult<V13Scan> scan_v13_header_slots(FileIo& file, std::uint64_t file_len,
                                                      ByteView volume_key, std::string_view aad);

// Opens the legacy volume described by `scan`: the newest generation whose metadata opens, else
// the newest one's error. The result keeps `file`.
[[nodiscard]] HvResult<OpenContainer> open_v13_volume(
    std::string path, std::unique_ptr<FileIo> file, std::uint64_t file_len, SecretBuffer volume_key,
    SecretBuffer cek, std::uint8_t volume_byte, const V13Scan& scan);

// The metadata of one accepted legacy header ("index_cipher_len: {n} not in (0, {half}]",
// "index_region_overflow", Io, "volume index decrypt failed: {}", the decoder's error).
[[nodiscard]] HvResult<VolumeData> read_v13_metadata(FileIo& file, const V13Header& header,
                                                     ByteView volume_key, std::uint8_t volume_byte);

// The outer volume in format 14: nullopt when the container is not one (no locator, or no header
// generation of the locator's region opens). `opener` gives the descriptor the volume keeps.
[[nodiscard]] HvResult<std::optional<OpenContainer>> open_v14_container(
    const std::string& path, FileIo& file, std::uint64_t file_len, ByteView cek, ByteView password,
    const FileOpener& opener);

// A container file opened for one password: the descriptor, the file's length, the password's salts
// of the two volumes and its envelope root.
struct PasswordOpening {
  std::unique_ptr<FileIo> file;
  std::uint64_t file_len;
  SecretBuffer outer_salt;
  SecretBuffer hidden_salt;
  SecretBuffer root;
};

// Opens the file with `opener` and derives what every way in needs from `password`; the envelope
// root is the one costly derivation every password pays, and nothing expensive runs before it.
// Io for a failed open or size, the root derivation's error.
[[nodiscard]] HvResult<PasswordOpening> open_for_password(const FileOpener& opener,
                                                          ByteView password);

// Reads exactly out.size() bytes at the descriptor's position, repeating interrupted reads.
[[nodiscard]] IoResult<void> read_exact_fd(int fd, std::span<std::uint8_t> out);

// A locked copy of `bytes`; Crypto with the memory error's text when none can be had.
[[nodiscard]] HvResult<SecretBuffer> copy_bytes_into_secret_buffer(ByteView bytes);

}  // namespace vk::hidden_vault
