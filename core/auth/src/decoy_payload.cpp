#include "vk/auth/decoy_payload.hpp"

#include <array>

#include "vk/auth/login_picture.hpp"
#include "vk/auth/seal_envelope.hpp"
#include "vk/crypto/crypto.hpp"

namespace vk::auth {
namespace {

using vk::codec::Reader;
using vk::codec::Result;
using vk::codec::Writer;

// The padding derives its key like the real opening does, from a constant that protects nothing:
// nothing sealed under it is ever stored.
constexpr std::array<std::uint8_t, 32> kPaddingKeyMaterial = {
    0x6b, 0x1f, 0xa4, 0x3c, 0x92, 0x0e, 0xd7, 0x55, 0x38, 0xc1, 0x7a, 0xe9, 0x04, 0xbd, 0x63, 0x2f,
    0x81, 0x5e, 0xf0, 0x17, 0xca, 0x49, 0x26, 0x9d, 0xb3, 0x70, 0x0b, 0xe4, 0x58, 0x95, 0x3a, 0xc6};

constexpr vk::codec::FieldSpec kDecoyFields[] = {
    {"version", vk::codec::Presence::Required},
    {"argon2", vk::codec::Presence::Required},
    {"entries", vk::codec::Presence::Required},
};
constexpr vk::codec::RecordSpec kDecoyRecord{"DecoyPayloadV1", kDecoyFields};

}  // namespace

DecoyPayloadV1 initial_decoy_payload() {
  DecoyPayloadV1 payload;
  payload.version = 1;
  payload.argon2 = {262144, 8, 4};
  return payload;
}

Result<vk::memory::SecretBuffer> encode_decoy_payload(const DecoyPayloadV1& payload) {
  Writer w;
  w.map_header(3);
  w.key("version");
  w.u64(payload.version);
  w.key("argon2");
  write_argon2_params(w, payload.argon2);
  w.key("entries");
  w.array_header(payload.entries.size());
  for (const auto& entry : payload.entries) write_stego_entry(w, entry);
  return w.finish_secret();
}

std::expected<DecoyPayloadV1, AuthError> read_decoy_payload(
    std::span<const std::uint8_t> plaintext) {
  DecoyPayloadV1 payload;
  payload.version = 0;
  Reader reader(plaintext, vk::codec::kDepthBudget);
  auto status = reader.read_record(kDecoyRecord, [&](Reader& r, std::size_t index) -> Result<void> {
    switch (index) {
      case 0: {
        auto v = r.read_u8();
        if (!v) return std::unexpected(v.error());
        payload.version = *v;
        return {};
      }
      case 1:
        return read_argon2_params(r, payload.argon2);
      case 2: {
        auto entries = read_stego_entries(r);
        if (!entries) return std::unexpected(entries.error());
        payload.entries = std::move(*entries);
        return {};
      }
    }
    return {};
  });
  if (!status) {
    zeroize_stego_entries(payload.entries);
    return std::unexpected(AuthError::internal(status.error().message()));
  }
  if (payload.version != 1) {
    zeroize_stego_entries(payload.entries);
    return std::unexpected(AuthError::internal("unsupported decoy payload version: " +
                                               std::to_string(payload.version)));
  }
  if (payload.entries.size() > kMaxDecoyEntries) {
    const std::size_t count = payload.entries.size();
    zeroize_stego_entries(payload.entries);
    return std::unexpected(
        AuthError::internal("decoy entries exceed bound: " + std::to_string(count)));
  }
  return payload;
}

std::expected<DecoyPayloadV1, AuthError> decode_decoy_payload(
    std::span<const std::uint8_t> envelope, std::span<const std::uint8_t, 32> secret_a,
    std::span<const std::uint8_t, 32> secret_b) {
  constexpr std::uint8_t kDecoyRole = 1;
  auto plaintext = open_stego_seal_v2(secret_a, secret_b, kDecoyRole, envelope);
  if (!plaintext) {
    return std::unexpected(
        AuthError::authentication_failed(AuthFailureReason::StegoExtractionFailed));
  }
  return read_decoy_payload(plaintext->bytes());
}

StegoEntryV1 make_decoy_filler_entry() {
  StegoEntryV1 e;
  e.id = SecretText("00000000-0000-4000-8000-000000000000");
  e.name = SecretText("padding-account");
  e.entry_type = SecretText("login");
  // A reserved top-level domain that never resolves; only the lengths matter (20 and 29 bytes).
  e.username = SecretText("pad0@padding.invalid");
  e.password = SecretText("lantern-pique-glacier-ribbon-7251");
  e.url = SecretText("https://padding.invalid/login");
  e.notes = SecretText("decoy timing padding \u2014 never a real secret");
  e.category = SecretText("Padding");
  e.favorite = false;
  e.created_at = SecretText("2026-01-01T00:00:00Z");
  e.updated_at = SecretText("2026-01-01T00:00:00Z");
  return e;
}

StegoEntryList make_decoy_filler_entries(std::size_t target_bytes) {
  StegoEntryList one;
  one.push_back(make_decoy_filler_entry());
  auto encoded = encode_entry_list(one);
  std::size_t unit = encoded ? encoded->size() : 160;
  if (unit == 0) unit = 1;
  const std::size_t room = target_bytes < 28 ? 0 : target_bytes - 28;
  StegoEntryList out;
  if (unit > room) return out;
  const std::size_t count = std::min(room / unit, kMaxDecoyEntries);
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(make_decoy_filler_entry());
  return out;
}

void run_decoy_unseal_padding(std::size_t target_bytes) noexcept {
  try {
    auto key = vk::crypto::hkdf_sha512_32(kPaddingKeyMaterial, std::nullopt,
                                          vk::crypto::as_bytes(kSealedEntriesInfo));
    if (!key) return;
    StegoEntryList filler = make_decoy_filler_entries(target_bytes);
    auto plaintext = encode_entry_list(filler);
    if (!plaintext) return;
    auto blob = vk::crypto::chacha20poly1305_seal(key->bytes(), plaintext->bytes(),
                                                  vk::crypto::as_bytes(kSealedEntriesAad));
    if (!blob) return;
    auto opened = vk::crypto::chacha20poly1305_open(key->bytes(), *blob,
                                                    vk::crypto::as_bytes(kSealedEntriesAad));
    if (!opened) return;
    Reader reader(opened->bytes(), vk::codec::kDepthBudget);
    auto decoded = read_stego_entries(reader);
    if (decoded) zeroize_stego_entries(*decoded);
    zeroize_stego_entries(filler);
  } catch (...) {
    // Padding only spends time; a failure of any kind ends it silently.
  }
}

}  // namespace vk::auth
