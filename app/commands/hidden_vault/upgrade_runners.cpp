// The container library's resume, conversion and background steps behind the runner interfaces of
// the gate and the worker: the gate's lock descriptor and password copy go to the library, whose
// outcomes map onto the app's kinds.
#include <memory>
#include <utility>

#include "hidden_vault/container_upgrade.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/hidden_vault/upgrade.hpp"
#include "vk/memory/secret_buffer.hpp"

namespace vk::app {

namespace {

hv::HvResult<hv::SecretBuffer> password_copy(const vk::memory::SecretString& password) {
  auto copy = vk::memory::copy_secret_from_slice_strict(vk::crypto::as_bytes(password.view()));
  if (!copy) return std::unexpected(hv::HiddenVaultError::crypto("password copy failed"));
  return std::move(*copy);
}

std::unique_ptr<hv::FileIo> lock_file(UpgradeLock lock) {
  return std::make_unique<hv::PosixFileIo>(lock.take());
}

hv::HvResult<ConversionTaskResult> convert(hv::OpenContainer container,
                                           vk::memory::SecretString password, UpgradeLock lock) {
  auto secret = password_copy(password);
  if (!secret) return std::unexpected(std::move(secret.error()));
  auto outcome = hv::convert_container_to_v14(std::move(container), std::move(*secret),
                                               lock_file(std::move(lock)));
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  using In = hv::ConversionOutcome::Kind;
  using Out = ConversionTaskResult::Kind;
  ConversionTaskResult result;
  switch (outcome->kind) {
    case In::PrecheckFailed: result.kind = Out::PrecheckFailed; break;
    case In::NotEligible: result.kind = Out::NotEligible; break;
    case In::RolledBack: result.kind = Out::RolledBack; break;
    case In::Converted: result.kind = Out::Converted; break;
    case In::Failed: result.kind = Out::Failed; break;
  }
  result.container = std::move(outcome->container);
  result.camouflage_changed = outcome->camouflage_changed;
  result.precheck_code = static_cast<std::uint8_t>(outcome->code);
  result.amount = outcome->amount;
  return result;
}

hv::HvResult<ResumeTaskResult> resume(hv::OpenContainer container,
                                      vk::memory::SecretString password, UpgradeLock lock) {
  auto secret = password_copy(password);
  if (!secret) return std::unexpected(std::move(secret.error()));
  auto outcome = hv::resume_container_conversion(std::move(container), std::move(*secret),
                                                 lock_file(std::move(lock)));
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  using In = hv::ConversionResumeOutcome::Kind;
  using Out = ResumeTaskResult::Kind;
  ResumeTaskResult result;
  switch (outcome->kind) {
    case In::ResumeUnchanged: result.kind = Out::Unchanged; break;
    case In::ResumeHeadersWiped: result.kind = Out::HeadersWiped; break;
    case In::ResumeRolledBack: result.kind = Out::RolledBack; break;
    case In::ResumeRollbackFailed: result.kind = Out::RollbackFailed; break;
    case In::ResumeFinished: result.kind = Out::Finished; break;
    case In::ResumeFailed: result.kind = Out::Failed; break;
  }
  result.container = std::move(outcome->container);
  result.camouflage_changed = outcome->camouflage_changed;
  return result;
}

hv::HvResult<UpgradeStepResult> reseal(hv::OpenContainer& container, std::uint64_t cursor) {
  auto step = hv::run_upgrade_reseal_step(container, cursor);
  if (!step) return std::unexpected(std::move(step.error()));
  using In = hv::ResealStepOutcome::Kind;
  using Out = UpgradeStepResult::Kind;
  UpgradeStepResult result;
  switch (step->kind) {
    case In::Advanced: result.kind = Out::Advanced; break;
    case In::ResealDone: result.kind = Out::ResealDone; break;
    case In::NoRoom: result.kind = Out::NoRoom; break;
    case In::TooManyDamaged: result.kind = Out::TooManyDamaged; break;
    case In::Interrupted: result.kind = Out::Interrupted; break;
  }
  result.next_cursor = step->next_cursor;
  return result;
}

hv::HvResult<UpgradeStepResult> wipe(hv::OpenContainer& container, std::uint64_t budget) {
  hv::WipeStopReason why = hv::WipeStopReason::NoFreePage;
  auto step = hv::run_upgrade_wipe_step(container, budget, &why);
  if (!step) return std::unexpected(std::move(step.error()));
  using In = hv::WipeStepOutcome;
  using Out = UpgradeStepResult::Kind;
  UpgradeStepResult result;
  switch (*step) {
    case In::Advanced: result.kind = Out::Advanced; break;
    case In::Finished: result.kind = Out::Finished; break;
    case In::Stopped:
      result.kind = Out::Stopped;
      result.stop_reason = why;
      break;
    case In::Interrupted: result.kind = Out::Interrupted; break;
  }
  return result;
}

}  // namespace

ContainerConversionRunners library_conversion_runners() { return {&resume, &convert}; }

UpgradeStepRunners library_step_runners() { return {&reseal, &wipe}; }

}  // namespace vk::app
