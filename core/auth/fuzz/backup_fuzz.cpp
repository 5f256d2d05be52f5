// The login backup readers: the bundle parser with the opening of a bundle under a fixed
// key-encryption key, and the backup payload reader. The first input byte chooses: even for a
// bundle, odd for a bare payload. The bundle seeds are sealed under that key, so an unchanged
// seed opens and its plaintext goes on to the payload reader. No Argon2id runs here: the key is
// given, not derived.
//
// Nothing may crash or read out of bounds; a parsed bundle's parts lie inside it and add up to
// it; whatever payload reads successfully writes back to bytes that read to the same payload, and
// writing that again gives the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vk/auth/backup_bundle.hpp"
#include "vk/auth/backup_payload.hpp"

namespace {

namespace crypto = vk::crypto;
using Span = std::span<const std::uint8_t>;

constexpr std::uint8_t kKekByte = 0x6B;

bool inside(Span part, Span whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

void payload(Span bytes) {
  auto decoded = vk::auth::decode_backup_payload(bytes);
  if (!decoded) {
    if (decoded.error().kind != vk::auth::AuthErrorKind::CryptoError) std::abort();
    return;
  }
  if (decoded->schema_version != 1 || decoded->entries.size() > vk::auth::kMaxBackupEntries)
    std::abort();
  if (decoded->vault_rescues && decoded->vault_rescues->slots.size() != 3376) std::abort();
  auto encoded = vk::auth::encode_backup_payload(*decoded);
  if (!encoded) std::abort();
  auto again = vk::auth::decode_backup_payload(encoded->bytes());
  if (!again || !(*again == *decoded)) std::abort();
  auto re_encoded = vk::auth::encode_backup_payload(*again);
  if (!re_encoded || !std::ranges::equal(re_encoded->bytes(), encoded->bytes())) std::abort();
}

void bundle(Span bytes) {
  auto parsed = vk::auth::parse_login_backup_bundle(bytes);
  if (!parsed) {
    const auto kind = parsed.error().kind;
    if (kind != crypto::CryptoErrorKind::InvalidData &&
        kind != crypto::CryptoErrorKind::UnsupportedVersion) {
      std::abort();
    }
    return;
  }
  const std::size_t hardware = parsed->hardware_wrap ? parsed->hardware_wrap->size() : 0;
  if (parsed->header_length != 82 + parsed->phrase_wrap.size() + hardware) std::abort();
  if (parsed->header_length + parsed->body.size() != bytes.size() || parsed->body.size() < 28)
    std::abort();
  if (parsed->salt.size() != 32 || parsed->digest.size() != 32) std::abort();
  for (Span part : {parsed->salt, parsed->digest, parsed->phrase_wrap, parsed->body}) {
    if (!inside(part, bytes)) std::abort();
  }
  if (parsed->hardware_wrap && !inside(*parsed->hardware_wrap, bytes)) std::abort();
  const auto& p = parsed->params;
  if (p.memory_kib < 8192 || p.memory_kib > 262144 || p.iterations < 1 || p.iterations > 16 ||
      p.parallelism < 1 || p.parallelism > 16 || p.output_length != 32) {
    std::abort();
  }

  const crypto::Bytes kek(32, kKekByte);
  auto opened = vk::auth::open_login_backup_bundle(*parsed, kek);
  if (opened) payload(opened->bytes());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Span rest(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    bundle(rest);
  } else {
    payload(rest);
  }
  return 0;
}
