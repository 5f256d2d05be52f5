// The kinds of hardware key provider, as the older stego vault's header names them. The TPM layer
// (vk::hardware) reports its provider in the same terms; this program's is always Tpm2Linux.
#pragma once

namespace vk::vault {

enum class TpmProvider { None, SecureEnclave, Tpm2Windows, Tpm2Linux, MobileEnclave };
// The name the vault header stores.
[[nodiscard]] const char* tpm_provider_text(TpmProvider provider) noexcept;

}  // namespace vk::vault
