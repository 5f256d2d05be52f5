// The requests of the helper channel: one record per action, the writer vornakite-app uses
// (serialize_ipc_request) and the decoder the helper uses (read_request).
//
// The decoder checks form only (types, presence, the action name); what the texts hold is the
// handlers' business. Unknown members are skipped, a member given twice is refused, the "action"
// member may stand anywhere in the object.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vk::walletnet {

enum class Action : std::uint8_t {
  StegoSealEnroll,
  StegoSealUnlock,
  StegoSealRebindChallenge,
  StegoSealRebindComplete,
  StegoSealAttempt,
  StegoSealUnlockV3,
  StegoSealAttemptV3,
  StegoSealFailurePrepare,
  StegoSealFailureCommit,
  CheckUpdate,
  DownloadUpdate,
  DownloadUpdateCdn,
  WalletBalances,
  Hello,
  Shutdown,
};
inline constexpr std::size_t kActionCount = 15;

[[nodiscard]] std::string_view action_name(Action action);

struct StegoSealEnrollRequest {
  std::string carrier_handle_b64;
  std::string device_encryption_pubkey_b64;
  std::string device_binding_proof;
  std::string client_nonce;
  std::string idempotency_key;
  std::string open_verify_key_b64;
  std::string kill_verify_key_b64;
};

struct StegoSealUnlockRequest {
  std::string carrier_handle_b64;
  std::uint64_t generation = 0;
  std::string device_binding_proof;
  std::string client_nonce;
};

struct StegoSealRebindChallengeRequest {
  std::string carrier_handle_b64;
  std::string device_binding_proof;
  std::string client_nonce;
};

struct StegoSealRebindCompleteRequest {
  std::string carrier_handle_b64;
  std::string device_binding_proof;
  std::string client_nonce;
  std::string proof_b64;
};

struct StegoSealAttemptRequest {
  std::string carrier_handle_b64;
  std::string device_binding_proof;
  std::string client_nonce;
  std::string attempt_token_b64;
  std::string open_verify_key_b64;
  std::string kill_verify_key_b64;
};

struct StegoSealAttemptRequestV3 {
  std::string carrier_handle_b64;
  std::string device_binding_proof;
  std::string attempt_id;
  std::string attempt_token_b64;
  std::string open_verify_key_b64;
  std::string kill_verify_key_b64;
};

struct StegoSealFailurePrepareRequest {
  std::string carrier_handle_b64;
  std::uint64_t expected_generation = 0;
  std::string attempt_id;
  std::string device_binding_proof;
  std::string client_nonce;
};

struct StegoSealFailureCommitRequest {
  std::string carrier_handle_b64;
  std::string pending_id;
  std::string attempt_id;
  std::uint64_t expected_generation = 0;
  std::uint64_t next_generation = 0;
  std::string device_binding_proof;
  std::string client_nonce;
};

struct CheckUpdateRequest {
  std::uint64_t current_counter = 0;
  std::optional<std::string> device_binding_proof;
  std::string app_version;
  std::string platform;
  std::string channel;
  std::optional<std::string> client_nonce;
};

struct DownloadUpdateRequest {
  std::string platform;
  std::string channel;
  std::optional<std::uint64_t> max_bytes;
};

struct DownloadUpdateFromCdnRequest {
  std::string binary_hash_hex;
  std::optional<std::uint64_t> max_bytes;
};

struct WalletBalancesRequest {
  std::uint64_t chain_id = 0;
  std::vector<std::string> addresses;
};

using RequestRecord =
    std::variant<std::monostate, StegoSealEnrollRequest, StegoSealUnlockRequest,
                 StegoSealRebindChallengeRequest, StegoSealRebindCompleteRequest,
                 StegoSealAttemptRequest, StegoSealAttemptRequestV3, StegoSealFailurePrepareRequest,
                 StegoSealFailureCommitRequest, CheckUpdateRequest, DownloadUpdateRequest,
                 DownloadUpdateFromCdnRequest, WalletBalancesRequest>;

// One decoded request: the action and its record ("hello" and "shutdown" carry none). The two
// unlock actions share StegoSealUnlockRequest.
struct Request {
  Action action = Action::Hello;
  RequestRecord record;

  static Request hello() { return {Action::Hello, std::monostate{}}; }
  static Request shutdown() { return {Action::Shutdown, std::monostate{}}; }
};

// The record's members as compact JSON, in declaration order, without the "action" member
// ("{...}"); absent optionals are left out. This is also the body the helper sends onward for the
// carrier-seal calls.
[[nodiscard]] std::string record_json(const RequestRecord& record);

// {"action":"<name>", fields...}: compact, "action" first. Fails (with a text) only when the
// action and the record do not belong together.
[[nodiscard]] std::expected<std::string, std::string> serialize_ipc_request(const Request& request);

struct ReadRequestOptions {
  unsigned max_depth = 127;
  // Also accept the array form: the action name, then the record's fields in declaration order.
  bool accept_array = false;
};

// Decodes one request body; the failure text is the decoder's (the loop puts "Invalid request: "
// in front of it).
[[nodiscard]] std::expected<Request, std::string> read_request(std::span<const std::uint8_t> body,
                                                               ReadRequestOptions options = {});
[[nodiscard]] std::expected<Request, std::string> read_request(std::string_view body,
                                                               ReadRequestOptions options = {});

}  // namespace vk::walletnet
