// The release manifest file and the signature readers under it: the manifest text, the armoured
// SSHSIG with its key blob and security-key signature, and the DER ECDSA signature.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vk/update/release.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::span<const std::uint8_t> bytes(data, size);
  static const vk::update::ReleaseKeys keys = vk::update::parse_release_keys(
      "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c2964fe342e2fe1a7f9b8ee7eb4a7c0f"
      "9e162bce33576b315ececbb6406837bf51f5\n",
      "");
  (void)vk::update::verify_release_proof_text(text, "linux", std::string(64, 'a'), keys, "1.9.3");
  (void)vk::update::release_manifest_text(text);
  if (auto sig = vk::update::read_sshsig(bytes)) (void)vk::update::read_sk_signature(sig->signature);
  (void)vk::update::read_sk_signature(bytes);
  (void)vk::update::read_der_ecdsa_signature(bytes);
  (void)vk::update::verify_release_signature({"sshsig", std::string(text)}, "m", keys);
  (void)vk::update::verify_release_signature({"se-p256", std::string(text)}, "m", keys);
  return 0;
}
