// The App Root Key record (`ark.blob`): the TPM-sealed ARK with its PIN salt, verifier and
// lockout state, its MessagePack form and the file that holds it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace vk::hardware {

// Kind of key store that made a record (stored and read back; nothing branches on it).
enum class ArkProvider { Tpm2Windows, Tpm2Linux, SecureEnclave, Deterministic };

struct PcrBinding {
  std::uint32_t index = 0;
  std::array<std::uint8_t, 32> digest{};
  bool operator==(const PcrBinding&) const = default;
};

struct ArkPolicy {
  std::vector<PcrBinding> pcr_binding;
  bool pin_required = true;
  std::uint8_t min_pin_length = 6;
  std::uint8_t max_pin_length = 8;
  std::uint8_t lockout_threshold = 5;  // 0 turns the lockout off
  std::uint32_t lockout_duration_secs = 300;
  bool operator==(const ArkPolicy&) const = default;
};

struct ArkBlob {
  std::uint8_t version = 1;
  ArkProvider provider = ArkProvider::Tpm2Linux;
  std::array<std::uint8_t, 16> key_id{};
  ArkPolicy policy;
  std::vector<std::uint8_t> wrapped_ark;  // sealed blob of PIN key | ARK
  std::array<std::uint8_t, 16> pin_salt{};
  std::array<std::uint8_t, 32> pin_verifier{};
  std::uint64_t created_at = 0;
  std::uint64_t last_validated = 0;
  std::uint32_t rotation_counter = 0;
  std::uint8_t failed_attempts = 0;
  std::uint64_t last_failed_at = 0;
  std::uint32_t pin_argon2_iterations = 0;
  bool operator==(const ArkBlob&) const = default;
};

// Map of 13 entries keyed by field name; byte fields as arrays of integers, never bin.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_ark_blob(
    const ArkBlob& blob);
// Map or array form; fails with the decoder's text ("missing field `pin_salt`", ...).
[[nodiscard]] std::expected<ArkBlob, std::string> decode_ark_blob(
    std::span<const std::uint8_t> bytes);

// $XDG_DATA_HOME/vornakite/ark.blob, else $HOME/.local/share/vornakite/ark.blob. Empty or
// relative values count as unset; nothing when neither gives an absolute folder (the record is
// never put relative to the working folder).
[[nodiscard]] std::optional<std::filesystem::path> ark_blob_path();

// What reading the file at start found. A file that exists but cannot be read or decoded is
// kept apart from a missing one, so that it is reported instead of being replaced.
struct ArkBlobLoad {
  enum class Status { Missing, Loaded, Unreadable, Undecodable };
  Status status = Status::Missing;
  std::optional<ArkBlob> blob;
  std::error_code io;  // Unreadable
  std::string detail;  // Unreadable, Undecodable
};

// Files larger than this are not App Root Key records; they are refused without being read.
inline constexpr std::size_t kMaxArkBlobFileSize = 1 << 20;

[[nodiscard]] ArkBlobLoad load_ark_blob(const std::filesystem::path& path);
// Replaces the file through a `.vktmp-` temporary in the same folder (created exclusively with
// mode 0600, flushed, renamed over the file, folder flushed). A missing folder is created and
// set to 0700; an existing one is left as it is. The temporary is removed on every failure.
[[nodiscard]] std::expected<void, std::string> write_ark_blob_atomically(
    const std::filesystem::path& path, const ArkBlob& blob);

}  // namespace vk::hardware
