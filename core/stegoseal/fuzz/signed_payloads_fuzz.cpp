// The three signed-payload readers behind a fixed verifying key: the input is the payload text,
// signed here under each domain so that every input reaches the record checks. A verdict must
// keep its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vk/codec/base64.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/crypto/ed25519.hpp"
#include "vk/stegoseal/replies.hpp"

namespace {

using namespace vk::stegoseal;

const Bytes32 kSeed = [] {
  Bytes32 seed{};
  seed.fill(0x5E);
  return seed;
}();
const Bytes32 kHandle = [] {
  Bytes32 handle{};
  handle.fill(0x42);
  return handle;
}();
const std::vector<ServerKey> kKeys{vk::crypto::ed25519_public_key(kSeed)};
// What the seed corpus echoes.
constexpr std::string_view kNonce = "bm9uY2U=";
constexpr std::string_view kBinding = "b";

StegoSealSignedResponse signed_reply(std::string_view prefix, const std::string& payload) {
  std::string message(prefix);
  message += payload;
  const auto signature = vk::crypto::ed25519_sign(kSeed, vk::crypto::as_bytes(message));
  return {payload, vk::codec::base64_encode(signature)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string payload(reinterpret_cast<const char*>(data), size);
  if (auto rebind = verify_stegoseal_rebind_reply(
          kKeys, signed_reply(kRebindSignaturePrefix, payload), kNonce, kBinding, kHandle)) {
    if (rebind->kind == StegoSealRebindVerdict::Kind::Challenge &&
        (rebind->wrapped_challenge.empty() || rebind->wrapped_challenge.size() > 4096)) {
      std::abort();
    }
  }
  if (auto unlock = verify_stegoseal_unlock_v3_reply(
          kKeys, signed_reply(kUnlockSignaturePrefix, payload), kNonce, kBinding, kHandle, 7)) {
    if (unlock->kind == StegoSealUnlockVerdict::Kind::Active &&
        (unlock->wrapped_share.empty() || unlock->wrapped_share.size() > 4096 ||
         unlock->attempt_id.size() > 128 || !unlock->attempt_id.starts_with("v3:"))) {
      std::abort();
    }
  }
  if (auto share = verify_stegoseal_enroll_reply(
          kKeys, signed_reply(kEnrollSignaturePrefix, payload), kNonce, kBinding, kHandle)) {
    if (share->empty() || share->size() > 4096) std::abort();
  }
  // The same text under a foreign prefix never verifies.
  if (verify_stegoseal_unlock_v3_reply(kKeys, signed_reply(kRebindSignaturePrefix, payload), kNonce,
                                       kBinding, kHandle, 7)) {
    std::abort();
  }
  return 0;
}
