// The five carrier-seal requests (records of the helper channel), the binding texts from which
// each request's device challenge is made, and stegoseal_call, the one way they travel.
//
// A binding text is a compact JSON array of the request's fields in a fixed order: strings with
// the escapes \" \\ \b \t \n \f \r and \u00xx (lower case) for the other controls, every other
// byte copied; numbers in plain decimal. It never holds the device binding proof made over it.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

#include "vk/walletnet/exchange.hpp"
#include "vk/walletnet/requests.hpp"

namespace vk::stegoseal {

using walletnet::StegoSealAttemptRequestV3;
using walletnet::StegoSealEnrollRequest;
using walletnet::StegoSealRebindChallengeRequest;
using walletnet::StegoSealRebindCompleteRequest;
using walletnet::StegoSealUnlockRequest;

// Appends "," (unless `out` is just "[") and the quoted, escaped text.
void append_binding_text_string(std::string& out, std::string_view text);
// Appends "," (unless first) and the number in decimal.
void append_binding_text_number(std::string& out, std::uint64_t value);
[[nodiscard]] std::string write_binding_text(std::initializer_list<std::string_view> elements);

[[nodiscard]] std::string enroll_binding_text(const StegoSealEnrollRequest& request);
[[nodiscard]] std::string rebind_challenge_binding_text(
    const StegoSealRebindChallengeRequest& request);
[[nodiscard]] std::string rebind_complete_binding_text(
    const StegoSealRebindCompleteRequest& request);
[[nodiscard]] std::string unlock_v3_binding_text(const StegoSealUnlockRequest& request);
[[nodiscard]] std::string attempt_v3_binding_text(const StegoSealAttemptRequestV3& request);

// The request as the helper channel carries it.
[[nodiscard]] walletnet::Request make_request(StegoSealEnrollRequest record);
[[nodiscard]] walletnet::Request make_request(StegoSealRebindChallengeRequest record);
[[nodiscard]] walletnet::Request make_request(StegoSealRebindCompleteRequest record);
[[nodiscard]] walletnet::Request make_unlock_v3_request(StegoSealUnlockRequest record);
[[nodiscard]] walletnet::Request make_request(StegoSealAttemptRequestV3 record);

// One exchange through the helper: the signed reply as the server gave it, or the failure text
// of the channel (restart, write, deadline, protocol), of the helper or of the server. The helper
// client restarts a dead helper before writing and once after a failed write; the caller holds
// the state's net_helper_client lock for the call. Verifying the reply is the caller's next step.
[[nodiscard]] std::expected<walletnet::StegoSealSignedResponse, std::string> stegoseal_call(
    walletnet::HelperExchange& helper, const walletnet::Request& request);

}  // namespace vk::stegoseal
