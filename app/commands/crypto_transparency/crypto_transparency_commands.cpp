// Which cryptography protects the vault here: the hardware trust root and the processor's
// extensions, the Argon2id cost this machine gets, the ciphers, key derivation and post-quantum
// algorithms of this build, the vault's own trust root and the count of recovered state locks.
// The implementation notes name the libraries this build links; no formal-verification claim is
// made for any of them.
#include "crypto_transparency/crypto_transparency_commands.hpp"

#include "vk/app/session_guards.hpp"
#include "vk/hardware/tpm_context.hpp"

namespace vk::app {

namespace {

using json = nlohmann::ordered_json;

// Whether the shared TPM context opens and is healthy; the reference is released afterwards.
bool tpm_context_usable() {
  auto context = vk::hardware::open_tpm_context();
  if (!context) return false;
  const bool usable = vk::hardware::is_tpm_context_usable(*context);
  vk::hardware::drop_tpm_context_handle(*context);
  return usable;
}

}  // namespace

json crypto_suite_report(const CryptoSuiteFacts& facts) {
  json argon2 = json::object();
  if (facts.tpm_usable) {
    const auto params = vk::hardware::pick_argon2_params(facts.cpu);
    argon2["memoryMib"] = params.memory_kib / 1024;
    argon2["iterations"] = params.iterations;
    argon2["parallelism"] = params.parallelism;
    argon2["outputLengthBytes"] = static_cast<std::uint32_t>(params.output_length);
  } else {
    argon2["memoryMib"] = 0;
    argon2["iterations"] = 0;
    argon2["parallelism"] = 0;
    argon2["outputLengthBytes"] = 0;
  }
  json out = json::object();
  out["trustRoot"] = facts.tpm_usable ? "Linux TPM 2.0" : "Unavailable";
  out["hardwareClass"] = !facts.tpm_usable ? "Unknown"
                         : vk::hardware::rate_cpu_crypto_support(facts.cpu) == 5
                             ? "TPM 2.0 + modern CPU extensions"
                             : "TPM 2.0 (baseline)";
  out["argon2id"] = std::move(argon2);
  out["aeadCurrent"] = "XChaCha20-Poly1305 (192-bit nonce; libsodium)";
  out["aeadLegacySupported"] = json::array(
      {"ChaCha20-Poly1305 (96-bit nonce; OpenSSL 3)", "AES-256-GCM (OpenSSL 3)"});
  out["kdfSecondary"] = "HKDF-SHA-512 (RFC 5869)";
  out["pqKeyEncapsulation"] = "ML-KEM-1024 (NIST FIPS 203; VornaKite's own implementation)";
  out["pqSignatures"] = "ML-DSA-87 (NIST FIPS 204; VornaKite's own implementation)";
  out["aesHardwareAccelerated"] = facts.cpu.aes;
  out["attestationAvailable"] = facts.tpm_usable;
  out["primaryTrustRootKind"] =
      facts.primary_trust_root_kind ? json(*facts.primary_trust_root_kind) : json(nullptr);
  out["phoneStorageClass"] = nullptr;
  out["phoneBiometricStrength"] = nullptr;
  out["stateRecoveries"] = facts.state_recoveries;
  out["lastRecoveredSlot"] =
      facts.last_recovered_slot ? json(*facts.last_recovered_slot) : json(nullptr);
  return out;
}

void get_crypto_transparency_status_command(CommandContext& ctx) {
  AppState& state = *ctx.state;
  if (auto ok = require_unlocked(state); !ok) return ctx.answer(std::unexpected(ok.error()));
  CryptoSuiteFacts facts;
  facts.tpm_usable = tpm_context_usable();
  {
    auto payload = lock_login_stego_payload(state);
    if (!payload) return ctx.answer(std::unexpected(std::move(payload.error())));
    const auto& loaded = payload->get();
    if (loaded && loaded->primary_trust_root_kind) {
      facts.primary_trust_root_kind = std::string(loaded->primary_trust_root_kind->view());
    }
  }
  facts.cpu = vk::hardware::detect_cpu_crypto_features();
  facts.state_recoveries = state_recoveries();
  if (auto slot = last_recovered_slot(); !slot.empty()) facts.last_recovered_slot = std::move(slot);
  ctx.answer(crypto_suite_report(facts));
}

}  // namespace vk::app
