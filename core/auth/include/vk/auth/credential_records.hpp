// The small records the login payload nests: registered FIDO2 security keys, the duress
// verifier, the list of the user's vaults and the Argon2id cost parameters.
//
// They are written and read only as values inside their enclosing payload, always as maps with
// every field present (absent optional values as nil). They travel sealed inside the login
// picture, so their forms are a stored format: a reader must keep accepting what an earlier writer
// stored. No count or length bound is applied here; the enclosing payload applies its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vk/codec/msgpack.hpp"

namespace vk::auth {

using Bytes32 = std::array<std::uint8_t, 32>;
using ByteString = std::vector<std::uint8_t>;

// Algorithm of a credential's public key; the in-memory value is the index.
enum class StoredPublicKeyType : std::uint8_t {
  ecdsa256 = 0,
  ed25519 = 1,
  unknown = 2,  // neither of the other two; an ordinary value, not a catch-all on read
};

enum class VaultKindV1 : std::uint8_t {
  StegoVault = 0,
  Container = 1,
};

[[nodiscard]] std::string_view stored_public_key_type_text(StoredPublicKeyType type) noexcept;
[[nodiscard]] std::string_view vault_kind_text(VaultKindV1 kind) noexcept;

struct StoredCredential {
  ByteString credential_id;
  std::array<std::uint8_t, 16> aaguid{};
  std::uint32_t last_sign_count = 0;
  ByteString public_key_der;
  StoredPublicKeyType public_key_type = StoredPublicKeyType::ecdsa256;
  std::string display_name;
  std::uint64_t registered_at = 0;  // whole seconds since the Unix epoch
  std::optional<std::uint64_t> last_used_at;
  std::optional<Bytes32> prf_salt;
  // 0: asserted by touch alone; any other value: every assertion needs the FIDO2 PIN.
  std::uint8_t uv_policy = 0;
  // Absent and present-but-empty are distinct.
  std::optional<ByteString> wrapped_seal_secret;
  bool sealed = false;

  friend bool operator==(const StoredCredential&, const StoredCredential&) = default;
};

// Verifier of the duress password. Both values are secrets: they are overwritten with zeros when
// the record is released, and callers replacing a duress password assign over the old record
// (which overwrites its 64 bytes) before anything else.
struct DuressAuthV1 {
  Bytes32 hash{};
  Bytes32 salt{};

  DuressAuthV1() = default;
  DuressAuthV1(const Bytes32& h, const Bytes32& s) : hash(h), salt(s) {}
  DuressAuthV1(const DuressAuthV1&) = default;
  DuressAuthV1(DuressAuthV1&&) = default;
  DuressAuthV1& operator=(const DuressAuthV1&) = default;
  DuressAuthV1& operator=(DuressAuthV1&&) = default;
  ~DuressAuthV1();

  // Overwrites hash then salt with zeros where they lie.
  void wipe() noexcept;

  friend bool operator==(const DuressAuthV1&, const DuressAuthV1&) = default;
};

struct VaultRefV1 {
  std::optional<std::string> label;
  std::string path;
  VaultKindV1 kind = VaultKindV1::StegoVault;

  friend bool operator==(const VaultRefV1&, const VaultRefV1&) = default;
};

// Argon2id cost parameters. Ranges are not checked here; the derivation that uses them refuses
// values outside its bounds.
struct Argon2ParamsV1 {
  std::uint32_t memory_kib = 0;
  std::uint32_t iterations = 0;
  std::uint32_t parallelism = 0;

  friend bool operator==(const Argon2ParamsV1&, const Argon2ParamsV1&) = default;
};

// Writers append the record's map at the writer's position.
void write_stored_credential(vk::codec::Writer& writer, const StoredCredential& credential);
void write_duress_auth(vk::codec::Writer& writer, const DuressAuthV1& duress);
void write_vault_ref(vk::codec::Writer& writer, const VaultRefV1& vault);
void write_argon2_params(vk::codec::Writer& writer, const Argon2ParamsV1& params);

// Readers take the reader at the record's value (map or array form) and fill a record that is
// pre-set to its defaults.
[[nodiscard]] vk::codec::Result<void> read_stored_credential(vk::codec::Reader& reader,
                                                             StoredCredential& out);
[[nodiscard]] vk::codec::Result<void> read_duress_auth(vk::codec::Reader& reader,
                                                       DuressAuthV1& out);
[[nodiscard]] vk::codec::Result<void> read_vault_ref(vk::codec::Reader& reader, VaultRefV1& out);
[[nodiscard]] vk::codec::Result<void> read_argon2_params(vk::codec::Reader& reader,
                                                         Argon2ParamsV1& out);

// The two lists: an array of records in memory order.
void write_stored_credentials(vk::codec::Writer& writer,
                              const std::vector<StoredCredential>& credentials);
void write_vault_refs(vk::codec::Writer& writer, const std::vector<VaultRefV1>& vaults);
[[nodiscard]] vk::codec::Result<std::vector<StoredCredential>> read_stored_credentials(
    vk::codec::Reader& reader);
[[nodiscard]] vk::codec::Result<std::vector<VaultRefV1>> read_vault_refs(vk::codec::Reader& reader);

}  // namespace vk::auth
