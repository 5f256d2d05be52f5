#include "vk/hardware/device_key.hpp"

#include <tss2/tss2_mu.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "device_key_internal.hpp"
#include "tpm_internal.hpp"
#include "vk/base/scope_exit.hpp"
#include "vk/memory/secret_buffer.hpp"

namespace vk::hardware {
namespace {

constexpr std::size_t kMaxPrivateArea = sizeof(TPM2B_PRIVATE::buffer);
constexpr std::size_t kMaxNameSize = 69;

HardwareError failure(std::string text) {
  return HardwareError::security_module(std::move(text));
}

const char* requirement_failure(const TPMT_PUBLIC& area) {
  const TPMA_OBJECT attributes = area.objectAttributes;
  if (area.type != TPM2_ALG_ECC) {
    return "stored device key is not an ECC key; software fallback refused";
  }
  if ((attributes & TPMA_OBJECT_FIXEDTPM) == 0 || (attributes & TPMA_OBJECT_FIXEDPARENT) == 0) {
    return "stored device key is not chip-bound (fixedTPM/fixedParent absent); software "
           "fallback refused";
  }
  if ((attributes & TPMA_OBJECT_SENSITIVEDATAORIGIN) == 0) {
    return "stored device key was not generated inside the chip; software fallback refused";
  }
  if ((attributes & TPMA_OBJECT_SIGN_ENCRYPT) == 0) return "stored device key is not a signing key";
  return nullptr;
}

}  // namespace

HwResult<std::uint32_t> read_tpm_public_area(LockedTpm& tpm, const StoredDeviceKey& key) {
  return detail::load_device_key(tpm, key, nullptr);
}

namespace detail {

bool chip_refused_parameter(std::uint32_t rc) {
  // A format-one answer of the TPM itself that names a parameter: the chip looked at the blob
  // and judged it, as opposed to a busy chip, a broken connection or a refused session.
  return (rc & TSS2_RC_LAYER_MASK) == TSS2_TPM_RC_LAYER && (rc & TPM2_RC_FMT1) != 0 &&
         (rc & TPM2_RC_P) != 0;
}

HwResult<std::uint32_t> load_device_key(LockedTpm& tpm, const StoredDeviceKey& key,
                                        bool* key_invalid) {
  const auto judged = [&](HardwareError error) {
    if (key_invalid != nullptr) *key_invalid = true;
    return std::unexpected(std::move(error));
  };
  if (key.private_area.size() > kMaxPrivateArea) {
    return judged(failure("signing private rebuild: private area of " +
                          std::to_string(key.private_area.size()) + " bytes exceeds " +
                          std::to_string(kMaxPrivateArea)));
  }
  TPM2B_PUBLIC in_public{};
  std::size_t offset = 0;
  const TSS2_RC parsed = Tss2_MU_TPMT_PUBLIC_Unmarshal(
      key.public_area.data(), key.public_area.size(), &offset, &in_public.publicArea);
  if (parsed != TSS2_RC_SUCCESS) {
    return judged(detail::tss_failure("signing public rebuild: ", parsed));
  }
  if (const char* refused = requirement_failure(in_public.publicArea)) {
    return judged(failure(refused));
  }
  TPM2B_PRIVATE in_private{};
  in_private.size = static_cast<UINT16>(key.private_area.size());
  std::memcpy(in_private.buffer, key.private_area.data(), key.private_area.size());
  ESYS_CONTEXT* esys = tpm.esys();
  const ESYS_TR primary = tpm.primary();
  ESYS_TR loaded = ESYS_TR_NONE;
  std::optional<TSS2_RC> load_rc;
  const TSS2_RC rc = tpm.run_in_session([&](ESYS_TR session) {
    load_rc = Esys_Load(esys, primary, session, ESYS_TR_NONE, ESYS_TR_NONE, &in_private, &in_public,
                        &loaded);
    return *load_rc;
  });
  vk::memory::secure_zero(&in_private, sizeof in_private);
  vk::memory::secure_zero(&in_public, sizeof in_public);
  if (rc != TSS2_RC_SUCCESS) {
    // Only the load's own answer judges the key; a session that could not start says nothing
    // about it.
    if (load_rc && *load_rc == rc && chip_refused_parameter(rc)) {
      return judged(detail::tss_failure("signing key load failed: ", rc));
    }
    if (loaded != ESYS_TR_NONE) (void)Esys_FlushContext(esys, loaded);
    return std::unexpected(detail::tss_failure("signing key load failed: ", rc));
  }
  return loaded;
}

HwResult<PublicPoint> check_chip_key_public_area(const TpmContextHandle& context,
                                                 const StoredDeviceKey& key, bool* key_invalid) {
  auto locked = lock_tpm_context(context);
  if (!locked) return std::unexpected(locked.error());
  auto loaded = load_device_key(*locked, key, key_invalid);
  if (!loaded) return std::unexpected(loaded.error());
  ESYS_CONTEXT* esys = locked->esys();
  TPM2B_PUBLIC* out_public = nullptr;
  TPM2B_NAME* name = nullptr;
  TPM2B_NAME* qualified_name = nullptr;
  const TSS2_RC rc = Esys_ReadPublic(esys, *loaded, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                     &out_public, &name, &qualified_name);
  ESYS_TR object = *loaded;
  (void)Esys_FlushContext(esys, object);
  vk::base::ScopeExit freed([a = out_public, b = name, c = qualified_name] {
    Esys_Free(a);
    Esys_Free(b);
    Esys_Free(c);
  });
  if (rc != TSS2_RC_SUCCESS) {
    return std::unexpected(detail::tss_failure("read signing public failed: ", rc));
  }
  if (name->size >= kMaxNameSize || qualified_name->size >= kMaxNameSize) {
    return std::unexpected(failure("read signing public failed: name of " +
                                   std::to_string(std::max(name->size, qualified_name->size)) +
                                   " bytes is too long"));
  }
  if (out_public->publicArea.type != TPM2_ALG_ECC) {
    if (key_invalid != nullptr) *key_invalid = true;
    return std::unexpected(failure("device signing key is not an ECC key"));
  }
  const auto& point = out_public->publicArea.unique.ecc;
  auto result =
      uncompressed_p256_point({point.x.buffer, point.x.size}, {point.y.buffer, point.y.size});
  if (!result && key_invalid != nullptr) *key_invalid = true;
  return result;
}

}  // namespace detail

HwResult<PublicPoint> check_chip_key_public_area(const TpmContextHandle& context,
                                                 const StoredDeviceKey& key) {
  return detail::check_chip_key_public_area(context, key, nullptr);
}

HardwareError make_device_key_publish_error(std::error_code error) {
  return failure("device key publish: " + error.message());
}

HwResult<PublicPoint> uncompressed_p256_point(std::span<const std::uint8_t> x,
                                              std::span<const std::uint8_t> y) {
  if (x.size() > 32 || y.size() > 32) {
    return std::unexpected(failure("the chip returned a public point that is not a P-256 key"));
  }
  PublicPoint out{};
  out[0] = 0x04;
  std::copy(x.begin(), x.end(), out.begin() + 1 + (32 - x.size()));
  std::copy(y.begin(), y.end(), out.begin() + 33 + (32 - y.size()));
  if (std::all_of(out.begin() + 1, out.end(), [](std::uint8_t b) { return b == 0; })) {
    return std::unexpected(failure("the chip returned a public point that is not a P-256 key"));
  }
  return out;
}

namespace detail {

HwResult<StoredDeviceKey> create_chip_device_key(LockedTpm& tpm) {
  TPM2B_SENSITIVE_CREATE in_sensitive{};
  TPM2B_PUBLIC in_public{};
  auto& area = in_public.publicArea;
  area.type = TPM2_ALG_ECC;
  area.nameAlg = TPM2_ALG_SHA256;
  // 0x00040072: fixedTPM, fixedParent, sensitiveDataOrigin, userWithAuth, sign.
  area.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                          TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_USERWITHAUTH |
                          TPMA_OBJECT_SIGN_ENCRYPT;
  area.parameters.eccDetail.symmetric.algorithm = TPM2_ALG_NULL;
  area.parameters.eccDetail.scheme.scheme = TPM2_ALG_ECDSA;
  area.parameters.eccDetail.scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
  area.parameters.eccDetail.curveID = TPM2_ECC_NIST_P256;
  area.parameters.eccDetail.kdf.scheme = TPM2_ALG_NULL;
  {
    // The template must survive the trip to the chip in wire form.
    std::uint8_t buffer[sizeof(TPMT_PUBLIC)];
    std::size_t size = 0;
    const TSS2_RC rc = Tss2_MU_TPMT_PUBLIC_Marshal(&area, buffer, sizeof buffer, &size);
    if (rc != TSS2_RC_SUCCESS) return std::unexpected(tss_failure("signing template: ", rc));
  }
  TPM2B_DATA outside_info{};
  TPML_PCR_SELECTION creation_pcr{};
  TPM2B_PRIVATE* out_private = nullptr;
  TPM2B_PUBLIC* out_public = nullptr;
  ESYS_CONTEXT* esys = tpm.esys();
  const ESYS_TR primary = tpm.primary();
  const TSS2_RC rc = tpm.run_in_session([&](ESYS_TR session) {
    return Esys_Create(esys, primary, session, ESYS_TR_NONE, ESYS_TR_NONE, &in_sensitive,
                       &in_public, &outside_info, &creation_pcr, &out_private, &out_public, nullptr,
                       nullptr, nullptr);
  });
  if (rc != TSS2_RC_SUCCESS) {
    return std::unexpected(tss_failure("signing key create failed: ", rc));
  }
  vk::base::ScopeExit freed([a = out_private, b = out_public] {
    Esys_Free(a);
    Esys_Free(b);
  });
  StoredDeviceKey key;
  key.private_area.assign(out_private->buffer, out_private->buffer + out_private->size);
  std::vector<std::uint8_t> buffer(sizeof(TPMT_PUBLIC));
  std::size_t size = 0;
  const TSS2_RC marshalled =
      Tss2_MU_TPMT_PUBLIC_Marshal(&out_public->publicArea, buffer.data(), buffer.size(), &size);
  if (marshalled != TSS2_RC_SUCCESS) {
    return std::unexpected(tss_failure("marshall signing public: ", marshalled));
  }
  buffer.resize(size);
  key.public_area = std::move(buffer);
  return key;
}

}  // namespace detail

#if defined(VORNAKITE_TEST_HOOKS)
namespace testing {

HwResult<StoredDeviceKey> create_device_key(const TpmContextHandle& context) {
  auto locked = lock_tpm_context(context);
  if (!locked) return std::unexpected(locked.error());
  return detail::create_chip_device_key(*locked);
}

HwResult<std::uint32_t> transient_object_count(const TpmContextHandle& context) {
  auto locked = lock_tpm_context(context);
  if (!locked) return std::unexpected(locked.error());
  TPMI_YES_NO more = TPM2_NO;
  TPMS_CAPABILITY_DATA* data = nullptr;
  const TSS2_RC rc =
      Esys_GetCapability(locked->esys(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_HANDLES,
                         TPM2_TRANSIENT_FIRST, TPM2_MAX_CAP_HANDLES, &more, &data);
  if (rc != TSS2_RC_SUCCESS) return std::unexpected(detail::tss_failure("get capability: ", rc));
  const std::uint32_t count = data->data.handles.count;
  Esys_Free(data);
  return count;
}

}  // namespace testing
#endif

}  // namespace vk::hardware
