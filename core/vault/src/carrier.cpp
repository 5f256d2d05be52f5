#include "vk/vault/carrier.hpp"

#include <zlib.h>

#include <cstring>
#include <new>

#include "msgpack_writer.hpp"
#include "vk/base/byte_order.hpp"
#include "vk/base/scope_exit.hpp"
#include "vk/crypto/crypto.hpp"

namespace vk::vault {
namespace {

constexpr std::uint8_t kPngSignature[8] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a};

// Overwrites a chunk's check value in place.
void put_be32(std::uint8_t* p, std::uint32_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t chunk_crc(const std::uint8_t* type_and_data, std::size_t n) noexcept {
  return static_cast<std::uint32_t>(crc32(0, type_and_data, static_cast<uInt>(n)));
}

bool is_png(const Bytes& file) noexcept {
  return file.size() >= 8 && std::memcmp(file.data(), kPngSignature, 8) == 0;
}

}  // namespace

const char* tpm_provider_text(TpmProvider provider) noexcept {
  switch (provider) {
    case TpmProvider::None:
      return "None";
    case TpmProvider::SecureEnclave:
      return "SecureEnclave";
    case TpmProvider::Tpm2Windows:
      return "Tpm2Windows";
    case TpmProvider::Tpm2Linux:
      return "Tpm2Linux";
    case TpmProvider::MobileEnclave:
      return "MobileEnclave";
  }
  return "None";
}

std::expected<Bytes, VaultError> serialize_stego_header(const StegoVaultHeader& h) {
  detail::PackWriter w;
  auto opt = [&](const std::optional<std::uint32_t>& v) {
    if (v) {
      w.u64(*v);
    } else {
      w.nil();
    }
  };
  w.map_header(25);
  w.key("version");
  w.u64(h.version);
  w.key("stego_mode");
  w.text(vk::stego::stego_mode_name(h.stego_mode));
  w.key("outer_offset");
  w.u64(h.outer_offset);
  w.key("outer_size");
  w.u64(h.outer_size);
  w.key("hidden_offset");
  w.u64(h.hidden_offset);
  w.key("hidden_size");
  w.u64(h.hidden_size);
  w.key("outer_nonce");
  w.bin(h.outer_nonce);
  w.key("hidden_nonce");
  w.bin(h.hidden_nonce);
  w.key("salt");
  w.bin(h.salt);
  w.key("outer_integrity");
  w.bin(h.outer_integrity);
  w.key("hidden_integrity");
  w.bin(h.hidden_integrity);
  w.key("argon2_memory");
  opt(h.argon2_memory);
  w.key("argon2_iterations");
  opt(h.argon2_iterations);
  w.key("argon2_parallelism");
  opt(h.argon2_parallelism);
  w.key("hardware_binding_hash");
  w.bin(h.hardware_binding_hash);
  w.key("recovery_blob");
  w.bin(h.recovery_blob);
  w.key("fido2_credential_id");
  w.bin(h.fido2_credential_id);
  w.key("fido2_public_key");
  w.bin(h.fido2_public_key);
  w.key("fido2_aaguid");
  w.bin(h.fido2_aaguid);
  w.key("fido2_encrypted_secret");
  w.bin(h.fido2_encrypted_secret);
  w.key("tpm_sealed_blob");
  w.bin(h.tpm_sealed_blob);
  w.key("tpm_provider");
  w.text(tpm_provider_text(h.tpm_provider));
  w.key("qr_recovery_blob");
  w.bin(h.qr_recovery_blob);
  w.key("qr_recovery_mode");
  w.u64(h.qr_recovery_mode);
  w.key("qr_recovery_setup_salt");
  w.bin(h.qr_recovery_setup_salt);
  if (w.failed()) return std::unexpected(VaultError::serialization("out of memory"));
  return Bytes(w.buffer().begin(), w.buffer().end());
}

void set_outer_integrity(StegoVaultHeader& header, std::span<const std::uint8_t> sealed_region) {
  const auto digest = vk::crypto::blake3_hash(sealed_region);
  header.outer_integrity.assign(digest.begin(), digest.end());
}

void set_hidden_integrity(StegoVaultHeader& header, std::span<const std::uint8_t> sealed_region) {
  const auto digest = vk::crypto::blake3_hash(sealed_region);
  header.hidden_integrity.assign(digest.begin(), digest.end());
}

std::expected<Bytes, VaultError> build_container(vk::stego::StegoMode mode,
                                                 const StegoVaultHeader& header,
                                                 std::span<const std::uint8_t> outer,
                                                 std::span<const std::uint8_t> hidden) {
  auto head = serialize_stego_header(header);
  if (!head) return std::unexpected(head.error());
  Bytes out;
  try {
    out.reserve(16 + head->size() + outer.size() + hidden.size());
    if (mode == vk::stego::StegoMode::Default) {
      out.insert(out.end(), {'v', 'K', 'N', 'T'});
      vk::base::append_le32(out, 1);
    }
    vk::base::append_le32(out, static_cast<std::uint32_t>(head->size()));
    out.insert(out.end(), head->begin(), head->end());
    out.insert(out.end(), outer.begin(), outer.end());
    out.insert(out.end(), hidden.begin(), hidden.end());
  } catch (const std::bad_alloc&) {
    return std::unexpected(VaultError::serialization("out of memory"));
  }
  return out;
}

std::array<std::uint8_t, 16> marker_chunk() {
  std::array<std::uint8_t, 16> chunk;
  std::memcpy(chunk.data(), kMarkerChunk, 12);
  put_be32(chunk.data() + 12, chunk_crc(chunk.data() + 4, 8));
  return chunk;
}

std::expected<Bytes, VaultError> insert_marker_chunk(Bytes&& png) {
  Bytes file = std::move(png);
  vk::base::ScopeExit wipe([&b = file] { vk::memory::secure_zero(b.data(), b.capacity()); });
  if (!is_png(file)) return std::move(file);
  vk::base::ByteReader ihdr(file);
  std::uint32_t ihdr_length = 0;
  if (file.size() <= 32 || !ihdr.seek(8) || !ihdr.read_be32(ihdr_length))
    return std::unexpected(VaultError::crypto("IO: File too small for PNG header"));
  const std::uint64_t p = 20 + std::uint64_t{ihdr_length};
  if (file.size() < p) return std::unexpected(VaultError::crypto("IO: Invalid PNG structure"));
  const auto marker = marker_chunk();
  Bytes out;
  try {
    out.reserve(file.size() + marker.size());
  } catch (const std::bad_alloc&) {
    return std::unexpected(VaultError::crypto("IO: out of memory"));
  }
  out.insert(out.end(), file.begin(), file.begin() + static_cast<std::ptrdiff_t>(p));
  out.insert(out.end(), marker.begin(), marker.end());
  out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(p), file.end());
  return out;
}

std::expected<void, VaultError> rewrite_legacy_marker(Bytes& png) {
  if (!is_png(png) || png.size() < 16) return {};
  std::uint64_t q = 8;
  const std::uint64_t size = png.size();
  while (true) {
    vk::base::ByteReader chunk(png);
    std::uint32_t stored_length = 0;
    if (!chunk.seek(q) || !chunk.read_be32(stored_length) || q + 12 + stored_length > size)
      return std::unexpected(VaultError::crypto("IO: Invalid PNG structure"));
    const std::uint64_t length = stored_length;
    if (std::memcmp(png.data() + q + 4, "VKNT", 4) == 0) {
      png[q + 4] = 'v';
      put_be32(png.data() + q + 8 + length,
               chunk_crc(png.data() + q + 4, static_cast<std::size_t>(4 + length)));
    }
    const std::uint64_t next = q + 12 + length;
    if (next + 8 > size) break;
    q = next;
  }
  return {};
}

}  // namespace vk::vault
