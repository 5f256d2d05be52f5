#include "vk/auth/credential_records.hpp"

#include <algorithm>
#include <utility>

#include "vk/base/try.hpp"
#include "vk/memory/secret_buffer.hpp"

namespace vk::auth {
namespace {

using vk::codec::CodecError;
using vk::codec::CodecErrorKind;
using vk::codec::FieldSpec;
using vk::codec::Presence;
using vk::codec::Reader;
using vk::codec::RecordSpec;
using vk::codec::Result;
using vk::codec::ValueKind;
using vk::codec::Writer;

constexpr std::string_view kPublicKeyTypes[] = {"ecdsa256", "ed25519", "unknown"};
constexpr std::string_view kVaultKinds[] = {"StegoVault", "Container"};

// Every field is written, so the map always has 12 entries. In the array form the record needs
// its first eight elements; the last four may be missing and take their defaults.
constexpr FieldSpec kCredentialFields[] = {
    {"credential_id", Presence::Required},
    {"aaguid", Presence::Required},
    {"last_sign_count", Presence::Required},
    {"public_key_der", Presence::Defaulted},
    {"public_key_type", Presence::Defaulted},
    {"display_name", Presence::Required},
    {"registered_at", Presence::Required},
    {"last_used_at", Presence::Optional},
    {"prf_salt", Presence::Defaulted},
    {"uv_policy", Presence::Defaulted},
    {"wrapped_seal_secret", Presence::Defaulted},
    {"sealed", Presence::Defaulted},
};
constexpr RecordSpec kCredentialSpec{"StoredCredential", kCredentialFields};

constexpr FieldSpec kDuressFields[] = {
    {"hash", Presence::Required},
    {"salt", Presence::Required},
};
constexpr RecordSpec kDuressSpec{"DuressAuthV1", kDuressFields};

// The label may be nil but not missing in the array form.
constexpr FieldSpec kVaultRefFields[] = {
    {"label", Presence::Optional},
    {"path", Presence::Required},
    {"kind", Presence::Required},
};
constexpr RecordSpec kVaultRefSpec{"VaultRefV1", kVaultRefFields};

constexpr FieldSpec kArgon2Fields[] = {
    {"memory_kib", Presence::Required},
    {"iterations", Presence::Required},
    {"parallelism", Presence::Required},
};
constexpr RecordSpec kArgon2Spec{"Argon2ParamsV1", kArgon2Fields};

template <class T>
Result<void> assign(Result<T> value, T& out) {
  if (!value) return std::unexpected(value.error());
  out = *value;
  return {};
}

// A fixed 16-byte value: an array or bin of exactly 16 elements, as for the 32-byte values.
Result<void> read_fixed16(Reader& r, std::array<std::uint8_t, 16>& out) {
  constexpr std::string_view kExpected = "an array of length 16";
  auto kind = r.peek_kind();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == ValueKind::Str) {
    return std::unexpected(CodecError{CodecErrorKind::InvalidType,
                                      "invalid type: string, expected " + std::string(kExpected)});
  }
  ByteString bytes;
  VK_TRY(r.read_bytes(bytes));
  if (bytes.size() != out.size()) {
    return std::unexpected(vk::codec::invalid_length_error(bytes.size(), kExpected));
  }
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return {};
}

template <class T, class F>
Result<std::vector<T>> read_records(Reader& reader, F&& read_one) {
  std::vector<T> out;
  VK_TRY(vk::codec::read_list(reader, out, read_one));
  return out;
}

}  // namespace

std::string_view stored_public_key_type_text(StoredPublicKeyType type) noexcept {
  const auto i = static_cast<std::size_t>(type);
  return i < std::size(kPublicKeyTypes) ? kPublicKeyTypes[i] : std::string_view{};
}

std::string_view vault_kind_text(VaultKindV1 kind) noexcept {
  const auto i = static_cast<std::size_t>(kind);
  return i < std::size(kVaultKinds) ? kVaultKinds[i] : std::string_view{};
}

DuressAuthV1::~DuressAuthV1() {
  wipe();
}

void DuressAuthV1::wipe() noexcept {
  vk::memory::secure_zero(hash.data(), hash.size());
  vk::memory::secure_zero(salt.data(), salt.size());
}

// ---- Writers ----------------------------------------------------------------------------------

void write_stored_credential(Writer& w, const StoredCredential& c) {
  w.map_header(12);
  w.key("credential_id");
  w.bytes(c.credential_id);
  w.key("aaguid");
  w.bytes(c.aaguid);
  w.key("last_sign_count");
  w.u64(c.last_sign_count);
  w.key("public_key_der");
  w.bytes(c.public_key_der);
  w.key("public_key_type");
  w.text(stored_public_key_type_text(c.public_key_type));
  w.key("display_name");
  w.text(c.display_name);
  w.key("registered_at");
  w.u64(c.registered_at);
  w.key("last_used_at");
  c.last_used_at ? w.u64(*c.last_used_at) : w.nil();
  w.key("prf_salt");
  c.prf_salt ? w.fixed32(*c.prf_salt) : w.nil();
  w.key("uv_policy");
  w.u64(c.uv_policy);
  w.key("wrapped_seal_secret");
  c.wrapped_seal_secret ? w.bytes(*c.wrapped_seal_secret) : w.nil();
  w.key("sealed");
  w.boolean(c.sealed);
}

void write_duress_auth(Writer& w, const DuressAuthV1& d) {
  w.map_header(2);
  w.key("hash");
  w.fixed32(d.hash);
  w.key("salt");
  w.fixed32(d.salt);
}

void write_vault_ref(Writer& w, const VaultRefV1& v) {
  w.map_header(3);
  w.key("label");
  v.label ? w.text(*v.label) : w.nil();
  w.key("path");
  w.text(v.path);
  w.key("kind");
  w.text(vault_kind_text(v.kind));
}

void write_argon2_params(Writer& w, const Argon2ParamsV1& p) {
  w.map_header(3);
  w.key("memory_kib");
  w.u64(p.memory_kib);
  w.key("iterations");
  w.u64(p.iterations);
  w.key("parallelism");
  w.u64(p.parallelism);
}

void write_stored_credentials(Writer& w, const std::vector<StoredCredential>& credentials) {
  w.array_header(credentials.size());
  for (const auto& c : credentials) write_stored_credential(w, c);
}

void write_vault_refs(Writer& w, const std::vector<VaultRefV1>& vaults) {
  w.array_header(vaults.size());
  for (const auto& v : vaults) write_vault_ref(w, v);
}

// ---- Readers ----------------------------------------------------------------------------------

Result<void> read_stored_credential(Reader& reader, StoredCredential& c) {
  return reader.read_record(kCredentialSpec, [&](Reader& r, std::size_t index) -> Result<void> {
    switch (index) {
      case 0:
        return r.read_bytes(c.credential_id);
      case 1:
        return read_fixed16(r, c.aaguid);
      case 2:
        return assign(r.read_u32(), c.last_sign_count);
      case 3:
        return r.read_bytes(c.public_key_der);
      case 4: {
        auto v = r.read_variant("StoredPublicKeyType", kPublicKeyTypes);
        if (!v) return std::unexpected(v.error());
        c.public_key_type = static_cast<StoredPublicKeyType>(*v);
        return {};
      }
      case 5:
        return r.read_text(c.display_name);
      case 6:
        return assign(r.read_u64(), c.registered_at);
      case 7: {
        auto nil = r.take_nil();
        if (!nil) return std::unexpected(nil.error());
        if (*nil) {
          c.last_used_at.reset();
          return {};
        }
        auto v = r.read_u64();
        if (!v) return std::unexpected(v.error());
        c.last_used_at = *v;
        return {};
      }
      case 8: {
        auto nil = r.take_nil();
        if (!nil) return std::unexpected(nil.error());
        if (*nil) {
          c.prf_salt.reset();
          return {};
        }
        Bytes32 salt{};
        VK_TRY(r.read_fixed32(salt));
        c.prf_salt = salt;
        return {};
      }
      case 9:
        return assign(r.read_u8(), c.uv_policy);
      case 10: {
        auto nil = r.take_nil();
        if (!nil) return std::unexpected(nil.error());
        if (*nil) {
          c.wrapped_seal_secret.reset();
          return {};
        }
        ByteString bytes;
        VK_TRY(r.read_bytes(bytes));
        c.wrapped_seal_secret = std::move(bytes);
        return {};
      }
      case 11:
        return assign(r.read_bool(), c.sealed);
      default:
        return {};
    }
  });
}

Result<void> read_duress_auth(Reader& reader, DuressAuthV1& d) {
  return reader.read_record(kDuressSpec, [&](Reader& r, std::size_t index) -> Result<void> {
    switch (index) {
      case 0:
        return r.read_fixed32(d.hash);
      case 1:
        return r.read_fixed32(d.salt);
      default:
        return {};
    }
  });
}

Result<void> read_vault_ref(Reader& reader, VaultRefV1& v) {
  return reader.read_record(kVaultRefSpec, [&](Reader& r, std::size_t index) -> Result<void> {
    switch (index) {
      case 0: {
        auto nil = r.take_nil();
        if (!nil) return std::unexpected(nil.error());
        if (*nil) {
          v.label.reset();
          return {};
        }
        v.label.emplace();
        return r.read_text(*v.label);
      }
      case 1:
        return r.read_text(v.path);
      case 2: {
        auto k = r.read_variant("VaultKindV1", kVaultKinds);
        if (!k) return std::unexpected(k.error());
        v.kind = static_cast<VaultKindV1>(*k);
        return {};
      }
      default:
        return {};
    }
  });
}

Result<void> read_argon2_params(Reader& reader, Argon2ParamsV1& p) {
  return reader.read_record(kArgon2Spec, [&](Reader& r, std::size_t index) -> Result<void> {
    switch (index) {
      case 0:
        return assign(r.read_u32(), p.memory_kib);
      case 1:
        return assign(r.read_u32(), p.iterations);
      case 2:
        return assign(r.read_u32(), p.parallelism);
      default:
        return {};
    }
  });
}

Result<std::vector<StoredCredential>> read_stored_credentials(Reader& reader) {
  return read_records<StoredCredential>(reader, read_stored_credential);
}

Result<std::vector<VaultRefV1>> read_vault_refs(Reader& reader) {
  return read_records<VaultRefV1>(reader, read_vault_ref);
}

}  // namespace vk::auth
