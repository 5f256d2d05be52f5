#include "vk/hardware/sealed_blob.hpp"

#include <tss2/tss2_mu.h>

#include <array>
#include <cstring>

#include "tpm_internal.hpp"
#include "vk/base/byte_order.hpp"
#include "vk/base/scope_exit.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/hardware/overrides.hpp"

namespace vk::hardware {
namespace {

using vk::memory::SecretBuffer;
using vk::memory::secure_zero;

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kMaxPrivateArea = sizeof(TPM2B_PRIVATE::buffer);

HardwareError failure(const char* text) {
  return HardwareError::security_module(text);
}

TPM2B_PUBLIC sealed_object_template() {
  TPM2B_PUBLIC in_public{};
  in_public.publicArea.type = TPM2_ALG_KEYEDHASH;
  in_public.publicArea.nameAlg = TPM2_ALG_SHA256;
  in_public.publicArea.objectAttributes =
      TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_USERWITHAUTH;
  in_public.publicArea.parameters.keyedHashDetail.scheme.scheme = TPM2_ALG_NULL;
  return in_public;
}

// The TPM part of sealing: a keyed-hash object holding `key`, returned as the key section.
HwResult<std::vector<std::uint8_t>> create_key_section(const TpmContextHandle& context,
                                                       std::span<const std::uint8_t> key) {
  auto locked = lock_tpm_context(context);
  if (!locked) return std::unexpected(locked.error());

  TPM2B_SENSITIVE_CREATE in_sensitive{};
  in_sensitive.sensitive.data.size = static_cast<UINT16>(key.size());
  std::memcpy(in_sensitive.sensitive.data.buffer, key.data(), key.size());
  const TPM2B_PUBLIC in_public = sealed_object_template();
  TPM2B_DATA outside_info{};
  TPML_PCR_SELECTION creation_pcr{};
  TPM2B_PRIVATE* out_private = nullptr;
  TPM2B_PUBLIC* out_public = nullptr;
  TPM2B_CREATION_DATA* creation_data = nullptr;
  TPM2B_DIGEST* creation_hash = nullptr;
  TPMT_TK_CREATION* creation_ticket = nullptr;
  ESYS_CONTEXT* esys = locked->esys();
  const ESYS_TR primary = locked->primary();
  const TSS2_RC rc = locked->run_in_session([&](ESYS_TR session) {
    return Esys_Create(esys, primary, session, ESYS_TR_NONE, ESYS_TR_NONE, &in_sensitive,
                       &in_public, &outside_info, &creation_pcr, &out_private, &out_public,
                       &creation_data, &creation_hash, &creation_ticket);
  });
  secure_zero(&in_sensitive, sizeof in_sensitive);
  // The creation record is not kept.
  if (creation_data != nullptr) secure_zero(creation_data, sizeof *creation_data);
  if (creation_hash != nullptr) secure_zero(creation_hash, sizeof *creation_hash);
  if (creation_ticket != nullptr) secure_zero(creation_ticket, sizeof *creation_ticket);
  Esys_Free(creation_data);
  Esys_Free(creation_hash);
  Esys_Free(creation_ticket);
  vk::base::ScopeExit owned([priv = out_private, pub = out_public] {
    Esys_Free(priv);
    Esys_Free(pub);
  });
  if (rc != TSS2_RC_SUCCESS) return std::unexpected(detail::tss_failure("create failed: ", rc));

  std::array<std::uint8_t, sizeof(TPMT_PUBLIC)> public_bytes{};
  std::size_t public_size = 0;
  const TSS2_RC marshalled = Tss2_MU_TPMT_PUBLIC_Marshal(
      &out_public->publicArea, public_bytes.data(), public_bytes.size(), &public_size);
  if (marshalled != TSS2_RC_SUCCESS) {
    return std::unexpected(detail::tss_failure("marshall public: ", marshalled));
  }
  std::vector<std::uint8_t> section;
  section.reserve(8 + out_private->size + public_size);
  vk::base::append_le32(section, out_private->size);
  section.insert(section.end(), out_private->buffer, out_private->buffer + out_private->size);
  vk::base::append_le32(section, static_cast<std::uint32_t>(public_size));
  section.insert(section.end(), public_bytes.begin(), public_bytes.begin() + public_size);
  return section;
}

// The TPM part of opening: load the object, unseal its key, flush it.
HwResult<SecretBuffer> unseal_key(const TpmContextHandle& context, const TPM2B_PRIVATE& in_private,
                                  const TPM2B_PUBLIC& in_public) {
  auto locked = lock_tpm_context(context);
  if (!locked) return std::unexpected(locked.error());
  ESYS_CONTEXT* esys = locked->esys();
  const ESYS_TR primary = locked->primary();
  ESYS_TR object = ESYS_TR_NONE;
  TSS2_RC rc = locked->run_in_session([&](ESYS_TR session) {
    return Esys_Load(esys, primary, session, ESYS_TR_NONE, ESYS_TR_NONE, &in_private, &in_public,
                     &object);
  });
  if (rc != TSS2_RC_SUCCESS) return std::unexpected(detail::tss_failure("load failed: ", rc));
  TPM2B_SENSITIVE_DATA* out_data = nullptr;
  rc = locked->run_in_session([&](ESYS_TR session) {
    return Esys_Unseal(esys, object, session, ESYS_TR_NONE, ESYS_TR_NONE, &out_data);
  });
  (void)Esys_FlushContext(esys, object);
  if (rc != TSS2_RC_SUCCESS) return std::unexpected(detail::tss_failure("unseal failed: ", rc));
  SecretBuffer key = vk::memory::copy_secret_from_slice(
      std::span<const std::uint8_t>(out_data->buffer, out_data->size));
  secure_zero(out_data, sizeof *out_data);
  Esys_Free(out_data);
  return key;
}

// `sealed_key` goes into the TPM, `key` encrypts the data; they differ only in tests.
HwResult<std::vector<std::uint8_t>> seal_with_key(const TpmContextHandle& context,
                                                  std::span<const std::uint8_t> sealed_key,
                                                  std::span<const std::uint8_t> key,
                                                  std::span<const std::uint8_t> nonce,
                                                  std::span<const std::uint8_t> data) {
  auto section = create_key_section(context, sealed_key);
  if (!section) return std::unexpected(section.error());
  auto payload = vk::crypto::chacha20poly1305_seal_with_nonce(key, nonce, data, {});
  if (!payload) return std::unexpected(failure("payload encryption failed"));
  // The cipher's output is already nonce | ciphertext | tag, the blob's tail.
  std::vector<std::uint8_t> blob;
  blob.reserve(kSealedBlobMagicSize + 4 + section->size() + payload->size());
  blob.insert(blob.end(), kSealedBlobMagic, kSealedBlobMagic + kSealedBlobMagicSize);
  vk::base::append_le32(blob, static_cast<std::uint32_t>(section->size()));
  blob.insert(blob.end(), section->begin(), section->end());
  blob.insert(blob.end(), payload->begin(), payload->end());
  return blob;
}

}  // namespace

HwResult<std::vector<std::uint8_t>> seal_vkse_envelope(const TpmContextHandle& context,
                                                       std::span<const std::uint8_t> data) {
  if (data.empty()) return std::unexpected(failure("cannot seal empty data"));
  auto key = vk::crypto::generate_random_secret(kKeySize);
  if (!key) return std::unexpected(failure("key generation failed"));
  std::array<std::uint8_t, kNonceSize> nonce{};
  if (vk::crypto::fill_os_random(nonce) != 0) {
    return std::unexpected(failure("nonce generation failed"));  // the key is wiped on return
  }
  return seal_with_key(context, key->bytes(), key->bytes(), nonce, data);
}

HwResult<SecretBuffer> open_vkse_envelope(const TpmContextHandle& context,
                                          std::span<const std::uint8_t> blob) {
  if (blob.size() <= 9) return std::unexpected(failure("blob too short"));
  if (std::memcmp(blob.data(), kSealedBlobMagic, kSealedBlobMagicSize) != 0) {
    return std::unexpected(failure("not a VornaKite sealed blob"));
  }
  // All sums in 64 bits: no 32-bit length can overflow them. Each length is read where the
  // checks before it have placed it inside the blob.
  vk::base::ByteReader lengths(blob);
  std::uint32_t stored = 0;
  if (!lengths.seek(6) || !lengths.read_le32(stored)) {
    return std::unexpected(failure("blob too short"));
  }
  const std::uint64_t k = stored;
  if (blob.size() <= k + 22) return std::unexpected(failure("invalid blob: sections do not fit"));
  if (k < 12) return std::unexpected(failure("blob too short"));
  if (!lengths.read_le32(stored)) return std::unexpected(failure("blob too short"));
  const std::uint64_t p = stored;
  if (p + 8 > k) return std::unexpected(failure("invalid blob: private section"));
  if (!lengths.seek(14 + p) || !lengths.read_le32(stored)) {
    return std::unexpected(failure("invalid blob: private section"));
  }
  const std::uint64_t u = stored;
  if (p + u + 8 > k) return std::unexpected(failure("invalid blob: public section"));

  if (p > kMaxPrivateArea) {
    return std::unexpected(failure(("private rebuild: private area of " + std::to_string(p) +
                                    " bytes exceeds " + std::to_string(kMaxPrivateArea))
                                       .c_str()));
  }
  TPM2B_PRIVATE in_private{};
  in_private.size = static_cast<UINT16>(p);
  std::memcpy(in_private.buffer, blob.data() + 14, p);
  TPM2B_PUBLIC in_public{};
  std::size_t offset = 0;
  const TSS2_RC rc =
      Tss2_MU_TPMT_PUBLIC_Unmarshal(blob.data() + 18 + p, u, &offset, &in_public.publicArea);
  if (rc != TSS2_RC_SUCCESS) return std::unexpected(detail::tss_failure("unmarshall public: ", rc));

  auto key = unseal_key(context, in_private, in_public);
  if (!key) return std::unexpected(key.error());
  if (key->size() != kKeySize) return std::unexpected(failure("sealed key has the wrong length"));

  const auto tail = blob.subspan(static_cast<std::size_t>(10 + k));
  if (tail.size() < kNonceSize + kTagSize) {
    return std::unexpected(failure("payload authentication failed"));
  }
  auto opened = vk::crypto::chacha20poly1305_open(key->bytes(), tail, {});
  if (!opened) return std::unexpected(failure("payload authentication failed"));
  return std::move(*opened);
}

HwResult<std::vector<std::uint8_t>> seal_with_hardware(std::span<const std::uint8_t> data) {
  if (const auto backend = get_seal_backend_override()) return backend->seal_with_tpm_context(data);
  auto context = open_tpm_context();
  if (!context) return std::unexpected(context.error());
  auto sealed = seal_vkse_envelope(*context, data);
  if (!sealed) discard_cached_tpm_context();
  return sealed;
}

HwResult<SecretBuffer> unseal_with_hardware(std::span<const std::uint8_t> blob) {
  if (const auto backend = get_seal_backend_override()) {
    return backend->unseal_with_tpm_context(blob);
  }
  auto context = open_tpm_context();
  if (!context) return std::unexpected(context.error());
  auto opened = open_vkse_envelope(*context, blob);
  if (!opened) discard_cached_tpm_context();
  return opened;
}

#if defined(VORNAKITE_TEST_HOOKS)
namespace testing {
HwResult<std::vector<std::uint8_t>> seal_vkse_envelope_with_key(
    const TpmContextHandle& context, std::span<const std::uint8_t> sealed_key,
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
    std::span<const std::uint8_t> data) {
  return seal_with_key(context, sealed_key, key, nonce, data);
}
}  // namespace testing
#endif

}  // namespace vk::hardware
