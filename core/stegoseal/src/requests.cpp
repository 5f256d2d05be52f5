#include "vk/stegoseal/requests.hpp"

#include "vk/codec/json.hpp"

namespace vk::stegoseal {

void append_binding_text_string(std::string& out, std::string_view text) {
  if (out.size() > 1) out += ',';
  // The JSON writer's string form is exactly the binding text's escaping.
  codec::json::append_string(out, text);
}

void append_binding_text_number(std::string& out, std::uint64_t value) {
  if (out.size() > 1) out += ',';
  out += std::to_string(value);
}

std::string write_binding_text(std::initializer_list<std::string_view> elements) {
  std::string out = "[";
  for (const auto element : elements) append_binding_text_string(out, element);
  out += ']';
  return out;
}

std::string enroll_binding_text(const StegoSealEnrollRequest& r) {
  return write_binding_text(
      {r.carrier_handle_b64, r.device_encryption_pubkey_b64, r.client_nonce, r.idempotency_key});
}

std::string rebind_challenge_binding_text(const StegoSealRebindChallengeRequest& r) {
  return write_binding_text({"rebind-challenge", r.carrier_handle_b64, r.client_nonce});
}

std::string rebind_complete_binding_text(const StegoSealRebindCompleteRequest& r) {
  return write_binding_text({"rebind-complete", r.carrier_handle_b64, r.client_nonce, r.proof_b64});
}

std::string unlock_v3_binding_text(const StegoSealUnlockRequest& r) {
  std::string out = "[";
  append_binding_text_string(out, r.carrier_handle_b64);
  append_binding_text_number(out, r.generation);
  append_binding_text_string(out, r.client_nonce);
  out += ']';
  return out;
}

std::string attempt_v3_binding_text(const StegoSealAttemptRequestV3& r) {
  return write_binding_text({"stegoseal-attempt-v3", r.carrier_handle_b64, r.attempt_id,
                             r.attempt_token_b64, r.open_verify_key_b64, r.kill_verify_key_b64});
}

walletnet::Request make_request(StegoSealEnrollRequest record) {
  return {walletnet::Action::StegoSealEnroll, std::move(record)};
}
walletnet::Request make_request(StegoSealRebindChallengeRequest record) {
  return {walletnet::Action::StegoSealRebindChallenge, std::move(record)};
}
walletnet::Request make_request(StegoSealRebindCompleteRequest record) {
  return {walletnet::Action::StegoSealRebindComplete, std::move(record)};
}
walletnet::Request make_unlock_v3_request(StegoSealUnlockRequest record) {
  return {walletnet::Action::StegoSealUnlockV3, std::move(record)};
}
walletnet::Request make_request(StegoSealAttemptRequestV3 record) {
  return {walletnet::Action::StegoSealAttemptV3, std::move(record)};
}

std::expected<walletnet::StegoSealSignedResponse, std::string> stegoseal_call(
    walletnet::HelperExchange& helper, const walletnet::Request& request) {
  return walletnet::stegoseal_exchange(helper, request);
}

}  // namespace vk::stegoseal
