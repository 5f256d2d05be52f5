// The program's one TPM 2.0 context: transport, ESAPI context and primary storage key.
//
// The context is opened on first use and kept in a process-wide slot; every caller gets a
// reference to the same one. A failed sealing or counter operation empties the slot, so the next
// open builds a fresh connection while holders of the old handle finish their work on it.
//
// Locks: the slot lock is always taken before a context lock, never the other way round.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vk/hardware/hardware_error.hpp"
#include "vk/memory/secret_buffer.hpp"
#include "vk/sync/poisonable_mutex.hpp"
#include "vk/vault/tpm_provider.hpp"

struct ESYS_CONTEXT;  // tpm2-tss ESAPI context (opaque here)

namespace vk::hardware {

// Kinds of hardware key providers; the TPM layer of this program always reports Tpm2Linux.
using TpmProvider = vk::vault::TpmProvider;

// The two decisions of opening that depend on the machine: whether it runs under a hypervisor
// (then the open is refused: a virtual TPM can be copied with its machine), and which transport
// reaches the chip.
class TpmTransportPolicy {
 public:
  virtual ~TpmTransportPolicy() = default;
  [[nodiscard]] virtual bool hypervisor_present() const = 0;
  [[nodiscard]] virtual std::string tcti() const = 0;
};

// CPUID leaf 1, ECX bit 31.
[[nodiscard]] bool cpuid_reports_hypervisor();
// The transport table: "device:/dev/tpmrm0" when that node exists, else "device:/dev/tpm0" when
// that one exists, else "tabrmd:". Existence only; a chosen transport that then fails is final.
[[nodiscard]] std::string choose_tcti(const std::function<bool(const char* node)>& node_exists);
// The policy of every shipped build: CPUID and the transport table over stat(2).
[[nodiscard]] const TpmTransportPolicy& shipped_transport_policy();

struct TpmContext;
// What the context lock guards: the connection and the primary key's ESYS handle.
struct TpmConnection;

// Shared, reference-counted handle on the open context. Copying adds a reference; the last
// reference going away flushes the primary key and closes the connection.
class TpmContextHandle {
 public:
  TpmContextHandle() = default;
  explicit TpmContextHandle(std::shared_ptr<TpmContext> context) : context_(std::move(context)) {}
  [[nodiscard]] explicit operator bool() const { return context_ != nullptr; }
  [[nodiscard]] TpmContext* get() const { return context_.get(); }
  [[nodiscard]] const std::shared_ptr<TpmContext>& shared() const { return context_; }
  void reset() { context_.reset(); }

 private:
  std::shared_ptr<TpmContext> context_;
};

[[nodiscard]] HwResult<TpmContextHandle> open_tpm_context();
void drop_tpm_context_handle(TpmContextHandle& handle);
// False once an unexpected failure escaped while the context lock was held. Waits for the lock.
[[nodiscard]] bool is_tpm_context_usable(const TpmContextHandle& handle);
// Empties the slot; the next open_tpm_context builds a new context.
void discard_cached_tpm_context();

// The context lock held, for work that must run several TPM commands without interruption (the
// device key: load, sign, flush). Released when this object goes away.
class LockedTpm {
 public:
  LockedTpm(LockedTpm&&) noexcept;
  ~LockedTpm();
  [[nodiscard]] ESYS_CONTEXT* esys() const;
  // ESYS_TR of the primary storage key.
  [[nodiscard]] std::uint32_t primary() const;
  // Runs one command in a fresh HMAC session of its own (salted with the primary key, parameter
  // encryption both ways) and flushes the session afterwards. Returns the TSS response code.
  [[nodiscard]] std::uint32_t run_in_session(
      const std::function<std::uint32_t(std::uint32_t)>& cmd);

 private:
  friend HwResult<LockedTpm> lock_tpm_context(const TpmContextHandle& handle);
  explicit LockedTpm(PoisonGuard<TpmConnection> guard);
  PoisonGuard<TpmConnection> guard_;
};

// Takes the context lock; "context lock failed" when it is poisoned.
[[nodiscard]] HwResult<LockedTpm> lock_tpm_context(const TpmContextHandle& handle);

// A description of a TSS or TPM response code.
[[nodiscard]] std::string describe_tss_error(std::uint32_t rc);

// The TPM seen as a backend: sealing and the monotonic counter on one context.
class TpmBackend {
 public:
  virtual ~TpmBackend() = default;
  [[nodiscard]] virtual TpmProvider provider() const = 0;
  [[nodiscard]] virtual HwResult<std::vector<std::uint8_t>> seal(
      std::span<const std::uint8_t> data) = 0;
  [[nodiscard]] virtual HwResult<vk::memory::SecretBuffer> unseal(
      std::span<const std::uint8_t> blob) = 0;
  [[nodiscard]] virtual bool usable() const = 0;
  [[nodiscard]] virtual HwResult<std::uint64_t> read_counter() = 0;
  [[nodiscard]] virtual HwResult<std::uint64_t> advance_counter() = 0;
  [[nodiscard]] virtual HwResult<void> ensure_counter() = 0;
};

// Opens the shared context and hands it out as a backend (the open's error unchanged).
[[nodiscard]] HwResult<std::unique_ptr<TpmBackend>> open_tpm_backend();
// The sealing override's provider when one is installed, else Tpm2Linux when the TPM opens.
[[nodiscard]] HwResult<TpmProvider> detect_seal_provider();
[[nodiscard]] TpmProvider get_platform_ark_provider();

#if defined(VORNAKITE_TEST_HOOKS)
namespace testing {
// Replaces the transport policy of the whole process; nullptr puts the shipped one back.
void set_transport_policy(std::shared_ptr<const TpmTransportPolicy> policy);
// A policy that reports no hypervisor and uses the given transport (a test rig's broker).
[[nodiscard]] std::shared_ptr<const TpmTransportPolicy> fixed_transport_policy(std::string tcti);
// Primary keys created by this process so far.
[[nodiscard]] std::uint64_t primary_keys_created();
// CreatePrimary commands this process has sent so far (a reused persistent key sends none).
[[nodiscard]] std::uint64_t create_primary_commands_sent();
// Holds every CreatePrimary back by `delay` before it is sent, as a chip that takes seconds to
// derive the key would; zero sends at once.
void set_primary_creation_delay(std::chrono::milliseconds delay);
// Runs fn while holding the handle's context lock; an exception from fn poisons the lock and
// is passed on.
void with_context_lock(const TpmContextHandle& handle, const std::function<void()>& fn);
}  // namespace testing
#endif

}  // namespace vk::hardware
