// Release signatures: the release manifest file written beside a staged update, the release
// message it signs, the release public keys built into the program and the two signature kinds,
// an OpenSSH SSHSIG made by a P-256 security key and a plain P-256 ECDSA signature in DER.
// Every malformed value, unknown format, foreign key or bad signature ends in false.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vk::update {

inline constexpr std::string_view kSkEcdsaType = "sk-ecdsa-sha2-nistp256@openssh.com";
inline constexpr std::string_view kReleaseNamespace = "vornakite-release";

struct ReleaseSignature {
  std::string format;
  std::string signature;
};

struct ReleaseProof {
  std::string version;
  std::vector<ReleaseSignature> signatures;
};

// A release manifest file: an object or an array [version, signatures]; unknown members skipped,
// a repeated member, a wrong type or trailing text refused.
[[nodiscard]] std::expected<ReleaseProof, std::string> read_release_proof(std::string_view text);

// The file text written beside a staged update from the update information: nothing unless it is
// an object with a non-blank "version" string; its "release_signatures" when they read, else an
// empty list.
[[nodiscard]] std::optional<std::string> release_manifest_text(std::string_view update_info);

struct HardwareReleaseKey {
  std::vector<std::uint8_t> point;
  std::string application;
  bool operator==(const HardwareReleaseKey&) const = default;
};

struct ReleaseKeys {
  std::vector<std::vector<std::uint8_t>> secure_enclave;  // SEC1 points
  std::vector<HardwareReleaseKey> hardware;
};

// Reads the two key blocks; unusable lines are left out.
[[nodiscard]] ReleaseKeys parse_release_keys(std::string_view secure_enclave_block,
                                             std::string_view hardware_block);
// The keys of this build (build configuration; test-hooks builds read the test configuration's
// `release_se_keys` and `release_hw_keys` when it names them).
[[nodiscard]] ReleaseKeys load_release_keys();

// "vornakite-release-v1\nplatform=...\nversion=...\nblake3=...\n".
[[nodiscard]] std::string build_release_message(std::string_view platform,
                                                std::string_view version,
                                                std::string_view hash_hex);

// ---- Wire readers (also used by the fuzz targets) -----------------------------------------------

// The key blob of a P-256 security key: type, curve, Q (a valid point), application; all bytes
// used.
[[nodiscard]] std::optional<HardwareReleaseKey> read_sk_ecdsa_key_blob(
    std::span<const std::uint8_t> blob);

struct SshSig {
  HardwareReleaseKey key;
  std::string namespace_;
  std::vector<std::uint8_t> reserved;
  std::string hash_algorithm;
  std::vector<std::uint8_t> signature;  // the security-key signature, unread
};
[[nodiscard]] std::optional<SshSig> read_sshsig(std::span<const std::uint8_t> blob);

struct SkSignature {
  std::array<std::uint8_t, 32> r{};
  std::array<std::uint8_t, 32> s{};
  std::uint8_t flags = 0;
  std::array<std::uint8_t, 4> counter{};
};
[[nodiscard]] std::optional<SkSignature> read_sk_signature(std::span<const std::uint8_t> blob);

// A minimal-DER ECDSA signature: r and s, right-aligned in 32 bytes each, both non-zero and below
// the P-256 group order.
[[nodiscard]] std::optional<std::array<std::uint8_t, 64>> read_der_ecdsa_signature(
    std::span<const std::uint8_t> der);

// The armoured text's Base64 body decoded: marker and empty lines dropped, the rest joined.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> dearmor_sshsig(std::string_view text);

// ECDSA P-256 with SHA-256 over `message` under a SEC1 point; r and s must be in range.
[[nodiscard]] bool p256_verify(std::span<const std::uint8_t> point,
                               std::span<const std::uint8_t> message,
                               const std::array<std::uint8_t, 32>& r,
                               const std::array<std::uint8_t, 32>& s);
[[nodiscard]] bool p256_point_valid(std::span<const std::uint8_t> point);

// ---- Verification --------------------------------------------------------------------------------

[[nodiscard]] bool verify_release_signature(const ReleaseSignature& signature,
                                            std::string_view message, const ReleaseKeys& keys);

// The release manifest text judged for the given running version: newer version, one good
// signature.
[[nodiscard]] bool verify_release_proof_text(std::string_view text, std::string_view platform,
                                             std::string_view hash_hex, const ReleaseKeys& keys,
                                             std::string_view running_version);

// The staged path with its extension replaced by "release.json".
[[nodiscard]] std::string release_manifest_path(const std::string& staged_path);

// Reads the release manifest file of the staged path and judges it for this program's version.
[[nodiscard]] bool verify_release_manifest(const std::string& staged_path,
                                           std::string_view platform, std::string_view hash_hex,
                                           const ReleaseKeys& keys);

}  // namespace vk::update
