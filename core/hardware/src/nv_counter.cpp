#include "vk/hardware/nv_counter.hpp"

#include <optional>

#include "tpm_internal.hpp"
#include "vk/base/scope_exit.hpp"
#include "vk/base/try.hpp"
#include "vk/hardware/overrides.hpp"

namespace vk::hardware {
namespace {

// The per-call ESYS handle of the index, closed when done so it does not pile up in the
// long-lived context.
class NvIndex {
 public:
  explicit NvIndex(ESYS_CONTEXT* esys) : esys_(esys) {}
  ~NvIndex() {
    if (handle_ != ESYS_TR_NONE) (void)Esys_TR_Close(esys_, &handle_);
  }
  NvIndex(const NvIndex&) = delete;
  NvIndex& operator=(const NvIndex&) = delete;
  TSS2_RC resolve() {
    return Esys_TR_FromTPMPublic(esys_, kCounterNvIndex, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                 &handle_);
  }
  [[nodiscard]] ESYS_TR handle() const { return handle_; }

 private:
  ESYS_CONTEXT* esys_;
  ESYS_TR handle_ = ESYS_TR_NONE;
};

// The index's attributes, or nothing when it cannot be resolved or read.
HwResult<std::optional<TPMA_NV>> read_attributes(const TpmContextHandle& context) {
  auto locked = lock_tpm_context(context);
  if (!locked) return std::unexpected(locked.error());
  NvIndex index(locked->esys());
  if (index.resolve() != TSS2_RC_SUCCESS) return std::optional<TPMA_NV>{};
  TPM2B_NV_PUBLIC* nv_public = nullptr;
  const TSS2_RC rc = Esys_NV_ReadPublic(locked->esys(), index.handle(), ESYS_TR_NONE, ESYS_TR_NONE,
                                        ESYS_TR_NONE, &nv_public, nullptr);
  if (rc != TSS2_RC_SUCCESS) return std::optional<TPMA_NV>{};
  const TPMA_NV attributes = nv_public->nvPublic.attributes;
  Esys_Free(nv_public);
  return std::optional<TPMA_NV>{attributes};
}

HwResult<void> define_index(const TpmContextHandle& context) {
  auto locked = lock_tpm_context(context);
  if (!locked) return std::unexpected(locked.error());
  TPM2B_AUTH auth{};
  TPM2B_NV_PUBLIC info{};
  info.nvPublic.nvIndex = kCounterNvIndex;
  info.nvPublic.nameAlg = TPM2_ALG_SHA256;
  info.nvPublic.attributes = TPMA_NV_OWNERWRITE | TPMA_NV_OWNERREAD | TPMA_NV_NO_DA |
                             (TPM2_NT_COUNTER << TPMA_NV_TPM2_NT_SHIFT);
  info.nvPublic.dataSize = 8;
  ESYS_CONTEXT* esys = locked->esys();
  ESYS_TR defined = ESYS_TR_NONE;
  const TSS2_RC rc = locked->run_in_session([&](ESYS_TR session) {
    return Esys_NV_DefineSpace(esys, ESYS_TR_RH_OWNER, session, ESYS_TR_NONE, ESYS_TR_NONE, &auth,
                               &info, &defined);
  });
  if (defined != ESYS_TR_NONE) (void)Esys_TR_Close(esys, &defined);
  if (rc != TSS2_RC_SUCCESS)
    return std::unexpected(detail::tss_failure("nv_define_space failed: ", rc));
  return {};
}

template <class T>
T discard_on_failure(T result) {
  if (!result) discard_cached_tpm_context();
  return result;
}

template <class F>
auto on_shared_context(F&& operation) -> decltype(operation(std::declval<TpmContextHandle&>())) {
  auto context = open_tpm_context();
  if (!context) return std::unexpected(context.error());
  return discard_on_failure(operation(*context));
}

}  // namespace

HwResult<std::uint64_t> read_counter_on(const TpmContextHandle& context) {
  auto locked = lock_tpm_context(context);
  if (!locked) return std::unexpected(locked.error());
  ESYS_CONTEXT* esys = locked->esys();
  NvIndex index(esys);
  TSS2_RC rc = index.resolve();
  if (rc != TSS2_RC_SUCCESS) {
    return std::unexpected(detail::tss_failure("NV index handle resolution failed: ", rc));
  }
  TPM2B_MAX_NV_BUFFER* data = nullptr;
  rc = locked->run_in_session([&](ESYS_TR session) {
    return Esys_NV_Read(esys, ESYS_TR_RH_OWNER, index.handle(), session, ESYS_TR_NONE, ESYS_TR_NONE,
                        8, 0, &data);
  });
  if (rc != TSS2_RC_SUCCESS) return std::unexpected(detail::tss_failure("nv_read failed: ", rc));
  vk::base::ScopeExit freed([p = data] { Esys_Free(p); });
  if (data->size != 8)
    return std::unexpected(HardwareError::security_module("invalid counter size"));
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | data->buffer[i];
  return value;
}

HwResult<std::uint64_t> advance_counter_on(const TpmContextHandle& context) {
  {
    auto locked = lock_tpm_context(context);
    if (!locked) return std::unexpected(locked.error());
    ESYS_CONTEXT* esys = locked->esys();
    NvIndex index(esys);
    TSS2_RC rc = index.resolve();
    if (rc != TSS2_RC_SUCCESS) {
      return std::unexpected(detail::tss_failure("NV index handle resolution failed: ", rc));
    }
    rc = locked->run_in_session([&](ESYS_TR session) {
      return Esys_NV_Increment(esys, ESYS_TR_RH_OWNER, index.handle(), session, ESYS_TR_NONE,
                               ESYS_TR_NONE);
    });
    if (rc != TSS2_RC_SUCCESS) {
      return std::unexpected(detail::tss_failure("nv_increment failed: ", rc));
    }
  }
  return read_counter_on(context);
}

HwResult<void> ensure_counter_on(const TpmContextHandle& context) {
  auto first = read_attributes(context);
  if (!first) return std::unexpected(first.error());
  if (!first->has_value()) {
    VK_TRY(define_index(context));
  } else {
    auto second = read_attributes(context);
    if (!second) return std::unexpected(second.error());
    if (second->has_value() && (**second & TPMA_NV_WRITTEN) != 0) return {};
  }
  // Defined but never incremented (a fresh definition, or an interrupted first run): the TPM
  // refuses to read it until it has been written once.
  VK_TRY(advance_counter_on(context));
  return {};
}

HwResult<std::uint64_t> read_hardware_counter() {
  if (const auto backend = get_counter_backend_override()) return backend->read_counter();
  return on_shared_context([](TpmContextHandle& c) { return read_counter_on(c); });
}

HwResult<std::uint64_t> advance_hardware_counter() {
  if (const auto backend = get_counter_backend_override()) return backend->advance_counter();
  return on_shared_context([](TpmContextHandle& c) { return advance_counter_on(c); });
}

HwResult<void> ensure_hardware_counter() {
  if (const auto backend = get_counter_backend_override()) return backend->ensure_counter();
  return on_shared_context([](TpmContextHandle& c) { return ensure_counter_on(c); });
}

}  // namespace vk::hardware
