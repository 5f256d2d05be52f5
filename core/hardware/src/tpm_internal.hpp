// What the TPM modules of this library share: the context behind a handle and the session rule.
#pragma once

#include <tss2/tss2_esys.h>
#include <tss2/tss2_tctildr.h>

#include <functional>

#include "vk/hardware/tpm_context.hpp"
#include "vk/sync/poisonable_mutex.hpp"

namespace vk::hardware {

struct TpmConnection {
  ESYS_CONTEXT* esys = nullptr;
  TSS2_TCTI_CONTEXT* tcti = nullptr;
  ESYS_TR primary = ESYS_TR_NONE;
  // The primary is the owner hierarchy's persistent storage key: it is closed, never flushed.
  bool primary_persistent = false;
};

struct TpmContext {
  // Every TPM command on the context is issued while holding this lock.
  PoisonableMutex<TpmConnection> lock;

  TpmContext() = default;
  TpmContext(const TpmContext&) = delete;
  TpmContext& operator=(const TpmContext&) = delete;
  ~TpmContext();
};

namespace detail {

// One command in a session of its own: HMAC session (AES-128-CFB parameter encryption both ways,
// SHA-256), salted with `salt_key` unless it is ESYS_TR_NONE, flushed afterwards whatever the
// command answered. A failed flush fails the step. The caller holds the context lock.
TSS2_RC run_in_session(ESYS_CONTEXT* esys, ESYS_TR salt_key,
                       const std::function<TSS2_RC(ESYS_TR session)>& command);

// The error text "<prefix><description of rc>".
HardwareError tss_failure(const char* prefix, TSS2_RC rc);

inline HardwareError context_lock_failed() {
  return HardwareError::security_module("context lock failed");
}

}  // namespace detail
}  // namespace vk::hardware
