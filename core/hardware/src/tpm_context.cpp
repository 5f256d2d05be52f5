#include <cpuid.h>
#include <sys/stat.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_rc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tpm_internal.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/hardware/nv_counter.hpp"
#include "vk/hardware/overrides.hpp"
#include "vk/hardware/sealed_blob.hpp"

namespace vk::hardware {
namespace {

// Where an owner conventionally keeps the storage root key persistent.
constexpr TPM2_HANDLE kStorageKeyHandle = 0x81000001;

constexpr const char* kVirtualizedHost =
    "virtualized host: a virtual TPM can be cloned along with the machine";

class ShippedPolicy final : public TpmTransportPolicy {
 public:
  [[nodiscard]] bool hypervisor_present() const override { return cpuid_reports_hypervisor(); }
  [[nodiscard]] std::string tcti() const override {
    return choose_tcti([](const char* node) {
      struct stat info {};
      return ::stat(node, &info) == 0;
    });
  }
};

#if defined(VORNAKITE_TEST_HOOKS)
std::mutex g_policy_mutex;
std::shared_ptr<const TpmTransportPolicy> g_policy_override;
std::atomic<std::uint64_t> g_primary_keys_created{0};
std::atomic<std::uint64_t> g_create_primary_sent{0};
std::atomic<std::int64_t> g_primary_creation_delay_ms{0};
#endif

// Keeps the policy alive for the whole open even if a test swaps it meanwhile.
std::shared_ptr<const TpmTransportPolicy> active_policy() {
#if defined(VORNAKITE_TEST_HOOKS)
  {
    std::lock_guard lock(g_policy_mutex);
    if (g_policy_override) return g_policy_override;
  }
#endif
  return {std::shared_ptr<const TpmTransportPolicy>{}, &shipped_transport_policy()};
}

// The process-wide slot. It is never destroyed: the context lives until the process ends, and
// tearing a broker connection down from a static destructor after other libraries have shut
// down gains nothing.
struct ContextSlot {
  PoisonableMutex<std::shared_ptr<TpmContext>> context;
};

ContextSlot& context_slot() {
  static ContextSlot* slot = new ContextSlot;
  return *slot;
}

HardwareError virtualized_host() {
  return HardwareError::security_module(kVirtualizedHost);
}

// The template of the program's primary storage key. Its unique field is empty, so the TPM
// derives the same key from the owner hierarchy's seed every time.
TPM2B_PUBLIC primary_template() {
  TPM2B_PUBLIC in_public{};
  in_public.publicArea.type = TPM2_ALG_RSA;
  in_public.publicArea.nameAlg = TPM2_ALG_SHA256;
  in_public.publicArea.objectAttributes =
      TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN |
      TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT;
  auto& rsa = in_public.publicArea.parameters.rsaDetail;
  rsa.symmetric.algorithm = TPM2_ALG_AES;
  rsa.symmetric.keyBits.aes = 128;
  rsa.symmetric.mode.aes = TPM2_ALG_CFB;
  rsa.scheme.scheme = TPM2_ALG_NULL;
  rsa.keyBits = 2048;
  rsa.exponent = 0;
  return in_public;
}

std::vector<std::uint8_t> marshal_public_area(const TPMT_PUBLIC& area) {
  std::vector<std::uint8_t> out(sizeof(TPMT_PUBLIC));
  std::size_t offset = 0;
  if (Tss2_MU_TPMT_PUBLIC_Marshal(&area, out.data(), out.size(), &offset) != TSS2_RC_SUCCESS) {
    return {};
  }
  out.resize(offset);
  return out;
}

TSS2_RC create_primary(ESYS_CONTEXT* esys, ESYS_TR* primary) {
  TPM2B_SENSITIVE_CREATE in_sensitive{};
  TPM2B_PUBLIC in_public = primary_template();
  TPM2B_DATA outside_info{};
  TPML_PCR_SELECTION creation_pcr{};
#if defined(VORNAKITE_TEST_HOOKS)
  // Stands in for a chip that takes its time deriving the key.
  if (const auto delay = g_primary_creation_delay_ms.load(); delay > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  }
  g_create_primary_sent.fetch_add(1);
#endif
  // No key exists yet to salt this one session with; its parameters carry nothing secret (the
  // sensitive part is empty and the answer is the public area).
  return detail::run_in_session(esys, ESYS_TR_NONE, [&](ESYS_TR session) {
    return Esys_CreatePrimary(esys, ESYS_TR_RH_OWNER, session, ESYS_TR_NONE, ESYS_TR_NONE,
                              &in_sensitive, &in_public, &outside_info, &creation_pcr, primary,
                              nullptr, nullptr, nullptr, nullptr);
  });
}

// A primary key is derived from its hierarchy's seed and its template, nothing else. A key that
// the owner hierarchy keeps at the conventional storage-key handle is therefore the very key
// CreatePrimary would make, provided that it is a primary of the owner hierarchy (its qualified
// name is the owner handle hashed with its name) and that its public area, the key itself left
// aside, is our template byte for byte. Reusing it saves deriving a 2048-bit RSA key, which
// takes seconds on some chips. The key is only read here; making one persistent is the owner's
// decision, never ours.
bool is_our_persistent_primary(const TPM2B_PUBLIC& found, const TPM2B_NAME& name,
                               const TPM2B_NAME& qualified_name) {
  TPMT_PUBLIC area = found.publicArea;
  if (area.type != TPM2_ALG_RSA || area.unique.rsa.size == 0) return false;
  area.unique.rsa.size = 0;
  std::fill(std::begin(area.unique.rsa.buffer), std::end(area.unique.rsa.buffer), 0);
  const auto expected = marshal_public_area(primary_template().publicArea);
  if (expected.empty() || marshal_public_area(area) != expected) return false;

  // Qualified name of a primary: nameAlg || H(hierarchy handle || name).
  std::vector<std::uint8_t> input = {0x40, 0x00, 0x00, 0x01};  // TPM2_RH_OWNER, big-endian
  static_assert(TPM2_RH_OWNER == 0x40000001);
  input.insert(input.end(), name.name, name.name + name.size);
  const auto digest = vk::crypto::sha256(input);
  std::vector<std::uint8_t> want = {0x00, 0x0b};  // TPM2_ALG_SHA256
  static_assert(TPM2_ALG_SHA256 == 0x000b);
  want.insert(want.end(), digest.begin(), digest.end());
  return std::equal(want.begin(), want.end(), qualified_name.name,
                    qualified_name.name + qualified_name.size);
}

// The owner's persistent storage key when it is ours (see above), else nothing. Any failure
// on the way only means that the key is created as usual.
std::optional<ESYS_TR> reuse_persistent_primary(ESYS_CONTEXT* esys) {
  // Asked first, so that an empty handle costs no failed command.
  TPMS_CAPABILITY_DATA* capability = nullptr;
  TSS2_RC rc = Esys_GetCapability(esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_HANDLES,
                                  kStorageKeyHandle, 1, nullptr, &capability);
  const bool present = rc == TSS2_RC_SUCCESS && capability != nullptr &&
                       capability->data.handles.count >= 1 &&
                       capability->data.handles.handle[0] == kStorageKeyHandle;
  Esys_Free(capability);
  if (!present) return std::nullopt;

  ESYS_TR object = ESYS_TR_NONE;
  rc = Esys_TR_FromTPMPublic(esys, kStorageKeyHandle, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                             &object);
  if (rc != TSS2_RC_SUCCESS) return std::nullopt;
  TPM2B_PUBLIC* found = nullptr;
  TPM2B_NAME* name = nullptr;
  TPM2B_NAME* qualified_name = nullptr;
  rc = Esys_ReadPublic(esys, object, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &found, &name,
                       &qualified_name);
  const bool ours = rc == TSS2_RC_SUCCESS && found != nullptr && name != nullptr &&
                    qualified_name != nullptr &&
                    is_our_persistent_primary(*found, *name, *qualified_name);
  Esys_Free(found);
  Esys_Free(name);
  Esys_Free(qualified_name);
  if (!ours) {
    (void)Esys_TR_Close(esys, &object);
    return std::nullopt;
  }
  return object;
}

// A backend on one context: the seal, unseal and counter operations discard the cached context
// after a failure so that the next user starts on a fresh connection.
class ContextBackend final : public TpmBackend {
 public:
  explicit ContextBackend(TpmContextHandle handle) : handle_(std::move(handle)) {}
  [[nodiscard]] TpmProvider provider() const override { return TpmProvider::Tpm2Linux; }
  [[nodiscard]] HwResult<std::vector<std::uint8_t>> seal(
      std::span<const std::uint8_t> data) override {
    return discard_on_failure(seal_vkse_envelope(handle_, data));
  }
  [[nodiscard]] HwResult<vk::memory::SecretBuffer> unseal(
      std::span<const std::uint8_t> blob) override {
    return discard_on_failure(open_vkse_envelope(handle_, blob));
  }
  [[nodiscard]] bool usable() const override { return is_tpm_context_usable(handle_); }
  [[nodiscard]] HwResult<std::uint64_t> read_counter() override {
    return discard_on_failure(read_counter_on(handle_));
  }
  [[nodiscard]] HwResult<std::uint64_t> advance_counter() override {
    return discard_on_failure(advance_counter_on(handle_));
  }
  [[nodiscard]] HwResult<void> ensure_counter() override {
    return discard_on_failure(ensure_counter_on(handle_));
  }

 private:
  template <class R>
  static R discard_on_failure(R result) {
    if (!result) discard_cached_tpm_context();
    return result;
  }
  TpmContextHandle handle_;
};

}  // namespace

TpmContext::~TpmContext() {
  TpmConnection connection;
  {
    auto guard = lock.lock();
    connection = *guard;
    // A poisoned context may be in the middle of anything; leave the primary to the TPM's
    // resource manager, which flushes it when the connection closes.
    if (!lock.poisoned() && connection.esys != nullptr && connection.primary != ESYS_TR_NONE) {
      if (connection.primary_persistent) {
        (void)Esys_TR_Close(connection.esys, &connection.primary);
      } else {
        (void)Esys_FlushContext(connection.esys, connection.primary);
      }
    }
  }
  if (connection.esys != nullptr) Esys_Finalize(&connection.esys);
  if (connection.tcti != nullptr) Tss2_TctiLdr_Finalize(&connection.tcti);
}

namespace detail {

TSS2_RC run_in_session(ESYS_CONTEXT* esys, ESYS_TR salt_key,
                       const std::function<TSS2_RC(ESYS_TR session)>& command) {
  TPMT_SYM_DEF symmetric{};
  symmetric.algorithm = TPM2_ALG_AES;
  symmetric.keyBits.aes = 128;
  symmetric.mode.aes = TPM2_ALG_CFB;
  ESYS_TR session = ESYS_TR_NONE;
  TSS2_RC rc =
      Esys_StartAuthSession(esys, salt_key, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                            nullptr, TPM2_SE_HMAC, &symmetric, TPM2_ALG_SHA256, &session);
  if (rc != TSS2_RC_SUCCESS) return rc;
  const TPMA_SESSION bits = TPMA_SESSION_DECRYPT | TPMA_SESSION_ENCRYPT;
  rc = Esys_TRSess_SetAttributes(esys, session, bits, bits);
  if (rc == TSS2_RC_SUCCESS) rc = command(session);
  const TSS2_RC flushed = Esys_FlushContext(esys, session);
  if (flushed != TSS2_RC_SUCCESS) return flushed;
  return rc;
}

HardwareError tss_failure(const char* prefix, TSS2_RC rc) {
  return HardwareError::security_module(std::string(prefix) + describe_tss_error(rc));
}

}  // namespace detail

std::string describe_tss_error(std::uint32_t rc) {
  const char* text = Tss2_RC_Decode(rc);
  std::string out = text != nullptr ? text : "unknown error";
  char code[16];
  std::snprintf(code, sizeof code, " (0x%x)", rc);
  return out + code;
}

bool cpuid_reports_hypervisor() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (ecx & (1u << 31)) != 0;
}

std::string choose_tcti(const std::function<bool(const char* node)>& node_exists) {
  if (node_exists("/dev/tpmrm0")) return "device:/dev/tpmrm0";
  if (node_exists("/dev/tpm0")) return "device:/dev/tpm0";
  return "tabrmd:";
}

const TpmTransportPolicy& shipped_transport_policy() {
  static const ShippedPolicy policy;
  return policy;
}

HwResult<TpmContextHandle> open_tpm_context() {
  const auto policy = active_policy();
  // Refused on every call, before the cache: a context opened earlier does not make a virtual
  // machine any less copyable.
  if (policy->hypervisor_present()) return std::unexpected(virtualized_host());

  auto slot = context_slot().context.lock();  // a poisoned slot is used as if it were healthy
  if (*slot) return TpmContextHandle(*slot);
  if (policy->hypervisor_present()) return std::unexpected(virtualized_host());

  // Built unlocked: nobody else can see the new context before it is in the slot.
  auto context = std::make_shared<TpmContext>();
  TpmConnection& connection = context->lock.lock().get();
  const std::string tcti = policy->tcti();
  TSS2_RC rc = Tss2_TctiLdr_Initialize(tcti.c_str(), &connection.tcti);
  if (rc != TSS2_RC_SUCCESS) {
    connection.tcti = nullptr;
    return std::unexpected(detail::tss_failure("context creation failed: ", rc));
  }
  rc = Esys_Initialize(&connection.esys, connection.tcti, nullptr);
  if (rc != TSS2_RC_SUCCESS) {
    connection.esys = nullptr;
    return std::unexpected(detail::tss_failure("context creation failed: ", rc));
  }
  if (const auto persistent = reuse_persistent_primary(connection.esys)) {
    connection.primary = *persistent;
    connection.primary_persistent = true;
  } else {
    ESYS_TR primary = ESYS_TR_NONE;
    rc = create_primary(connection.esys, &primary);
    if (rc != TSS2_RC_SUCCESS) {
      return std::unexpected(detail::tss_failure("create_primary failed: ", rc));
    }
    connection.primary = primary;
#if defined(VORNAKITE_TEST_HOOKS)
    g_primary_keys_created.fetch_add(1);
#endif
  }
  *slot = context;
  return TpmContextHandle(std::move(context));
}

void drop_tpm_context_handle(TpmContextHandle& handle) {
  handle.reset();
}

bool is_tpm_context_usable(const TpmContextHandle& handle) {
  if (!handle) return false;
  auto guard = handle.get()->lock.lock();
  return !handle.get()->lock.poisoned();
}

void discard_cached_tpm_context() {
  auto slot = context_slot().context.lock();
  slot->reset();  // may release the context here, under the slot lock
}

HwResult<LockedTpm> lock_tpm_context(const TpmContextHandle& handle) {
  if (!handle) return std::unexpected(detail::context_lock_failed());
  auto guard = handle.get()->lock.lock();
  if (handle.get()->lock.poisoned()) return std::unexpected(detail::context_lock_failed());
  return LockedTpm(std::move(guard));
}

LockedTpm::LockedTpm(PoisonGuard<TpmConnection> guard) : guard_(std::move(guard)) {}
LockedTpm::LockedTpm(LockedTpm&&) noexcept = default;
LockedTpm::~LockedTpm() = default;

ESYS_CONTEXT* LockedTpm::esys() const {
  return guard_->esys;
}
std::uint32_t LockedTpm::primary() const {
  return guard_->primary;
}
std::uint32_t LockedTpm::run_in_session(const std::function<std::uint32_t(std::uint32_t)>& cmd) {
  return detail::run_in_session(guard_->esys, guard_->primary,
                                [&](ESYS_TR session) { return cmd(session); });
}

HwResult<std::unique_ptr<TpmBackend>> open_tpm_backend() {
  auto handle = open_tpm_context();
  if (!handle) return std::unexpected(handle.error());
  return std::make_unique<ContextBackend>(std::move(*handle));
}

HwResult<TpmProvider> detect_seal_provider() {
  if (const auto override_backend = get_seal_backend_override()) {
    return override_backend->provider();
  }
  auto handle = open_tpm_context();
  if (!handle) return std::unexpected(handle.error());
  return TpmProvider::Tpm2Linux;
}

TpmProvider get_platform_ark_provider() {
  return TpmProvider::Tpm2Linux;
}

#if defined(VORNAKITE_TEST_HOOKS)
namespace testing {

namespace {
class FixedPolicy final : public TpmTransportPolicy {
 public:
  explicit FixedPolicy(std::string tcti) : tcti_(std::move(tcti)) {}
  [[nodiscard]] bool hypervisor_present() const override { return false; }
  [[nodiscard]] std::string tcti() const override { return tcti_; }

 private:
  std::string tcti_;
};
}  // namespace

void set_transport_policy(std::shared_ptr<const TpmTransportPolicy> policy) {
  std::lock_guard lock(g_policy_mutex);
  g_policy_override = std::move(policy);
}

std::shared_ptr<const TpmTransportPolicy> fixed_transport_policy(std::string tcti) {
  return std::make_shared<FixedPolicy>(std::move(tcti));
}

std::uint64_t primary_keys_created() {
  return g_primary_keys_created.load();
}

std::uint64_t create_primary_commands_sent() {
  return g_create_primary_sent.load();
}

void set_primary_creation_delay(std::chrono::milliseconds delay) {
  g_primary_creation_delay_ms.store(delay.count());
}

void with_context_lock(const TpmContextHandle& handle, const std::function<void()>& fn) {
  auto guard = handle.get()->lock.lock();
  fn();
}

}  // namespace testing
#endif

}  // namespace vk::hardware
