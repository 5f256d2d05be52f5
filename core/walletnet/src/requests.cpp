#include "vk/walletnet/requests.hpp"

#include <array>
#include <utility>

#include "vk/codec/json.hpp"

namespace vk::walletnet {

namespace json = vk::codec::json;
using json::FieldSpec;
using json::FieldType;
using json::FieldValue;

namespace {

constexpr std::array<std::string_view, kActionCount> kActionNames = {
    "stegoseal_enroll",
    "stegoseal_unlock",
    "stegoseal_rebind_challenge",
    "stegoseal_rebind_complete",
    "stegoseal_attempt",
    "stegoseal_unlock_v3",
    "stegoseal_attempt_v3",
    "stegoseal_failure_prepare",
    "stegoseal_failure_commit",
    "check_update",
    "download_update",
    "download_update_cdn",
    "wallet_balances",
    "hello",
    "shutdown",
};

constexpr FieldSpec kEnroll[] = {
    {"carrier_handle_b64", FieldType::Text},   {"device_encryption_pubkey_b64", FieldType::Text},
    {"device_binding_proof", FieldType::Text}, {"client_nonce", FieldType::Text},
    {"idempotency_key", FieldType::Text},      {"open_verify_key_b64", FieldType::Text},
    {"kill_verify_key_b64", FieldType::Text},
};
constexpr FieldSpec kUnlock[] = {
    {"carrier_handle_b64", FieldType::Text},
    {"generation", FieldType::Count},
    {"device_binding_proof", FieldType::Text},
    {"client_nonce", FieldType::Text},
};
constexpr FieldSpec kRebindChallenge[] = {
    {"carrier_handle_b64", FieldType::Text},
    {"device_binding_proof", FieldType::Text},
    {"client_nonce", FieldType::Text},
};
constexpr FieldSpec kRebindComplete[] = {
    {"carrier_handle_b64", FieldType::Text},
    {"device_binding_proof", FieldType::Text},
    {"client_nonce", FieldType::Text},
    {"proof_b64", FieldType::Text},
};
constexpr FieldSpec kAttempt[] = {
    {"carrier_handle_b64", FieldType::Text},  {"device_binding_proof", FieldType::Text},
    {"client_nonce", FieldType::Text},        {"attempt_token_b64", FieldType::Text},
    {"open_verify_key_b64", FieldType::Text}, {"kill_verify_key_b64", FieldType::Text},
};
constexpr FieldSpec kAttemptV3[] = {
    {"carrier_handle_b64", FieldType::Text},  {"device_binding_proof", FieldType::Text},
    {"attempt_id", FieldType::Text},          {"attempt_token_b64", FieldType::Text},
    {"open_verify_key_b64", FieldType::Text}, {"kill_verify_key_b64", FieldType::Text},
};
constexpr FieldSpec kFailurePrepare[] = {
    {"carrier_handle_b64", FieldType::Text}, {"expected_generation", FieldType::Count},
    {"attempt_id", FieldType::Text},         {"device_binding_proof", FieldType::Text},
    {"client_nonce", FieldType::Text},
};
constexpr FieldSpec kFailureCommit[] = {
    {"carrier_handle_b64", FieldType::Text}, {"pending_id", FieldType::Text},
    {"attempt_id", FieldType::Text},         {"expected_generation", FieldType::Count},
    {"next_generation", FieldType::Count},   {"device_binding_proof", FieldType::Text},
    {"client_nonce", FieldType::Text},
};
constexpr FieldSpec kCheckUpdate[] = {
    {"current_counter", FieldType::Count}, {"device_binding_proof", FieldType::OptionalText},
    {"app_version", FieldType::Text},      {"platform", FieldType::Text},
    {"channel", FieldType::Text},          {"client_nonce", FieldType::OptionalText},
};
constexpr FieldSpec kDownload[] = {
    {"platform", FieldType::Text},
    {"channel", FieldType::Text},
    {"max_bytes", FieldType::OptionalCount},
};
constexpr FieldSpec kDownloadCdn[] = {
    {"binary_hash_hex", FieldType::Text},
    {"max_bytes", FieldType::OptionalCount},
};
constexpr FieldSpec kWalletBalances[] = {
    {"chain_id", FieldType::Count},
    {"addresses", FieldType::TextList},
};

std::span<const FieldSpec> fields_of(Action action) {
  switch (action) {
    case Action::StegoSealEnroll:
      return kEnroll;
    case Action::StegoSealUnlock:
    case Action::StegoSealUnlockV3:
      return kUnlock;
    case Action::StegoSealRebindChallenge:
      return kRebindChallenge;
    case Action::StegoSealRebindComplete:
      return kRebindComplete;
    case Action::StegoSealAttempt:
      return kAttempt;
    case Action::StegoSealAttemptV3:
      return kAttemptV3;
    case Action::StegoSealFailurePrepare:
      return kFailurePrepare;
    case Action::StegoSealFailureCommit:
      return kFailureCommit;
    case Action::CheckUpdate:
      return kCheckUpdate;
    case Action::DownloadUpdate:
      return kDownload;
    case Action::DownloadUpdateCdn:
      return kDownloadCdn;
    case Action::WalletBalances:
      return kWalletBalances;
    case Action::Hello:
    case Action::Shutdown:
      return {};
  }
  return {};
}

std::optional<std::string> opt_text(FieldValue& v) {
  if (!v.present) return std::nullopt;
  return std::move(v.text);
}
std::optional<std::uint64_t> opt_count(const FieldValue& v) {
  if (!v.present) return std::nullopt;
  return v.count;
}

RequestRecord build_record(Action action, std::vector<FieldValue>& f) {
  switch (action) {
    case Action::StegoSealEnroll:
      return StegoSealEnrollRequest{
          std::move(f[0].text), std::move(f[1].text), std::move(f[2].text), std::move(f[3].text),
          std::move(f[4].text), std::move(f[5].text), std::move(f[6].text)};
    case Action::StegoSealUnlock:
    case Action::StegoSealUnlockV3:
      return StegoSealUnlockRequest{std::move(f[0].text), f[1].count, std::move(f[2].text),
                                    std::move(f[3].text)};
    case Action::StegoSealRebindChallenge:
      return StegoSealRebindChallengeRequest{std::move(f[0].text), std::move(f[1].text),
                                             std::move(f[2].text)};
    case Action::StegoSealRebindComplete:
      return StegoSealRebindCompleteRequest{std::move(f[0].text), std::move(f[1].text),
                                            std::move(f[2].text), std::move(f[3].text)};
    case Action::StegoSealAttempt:
      return StegoSealAttemptRequest{std::move(f[0].text), std::move(f[1].text),
                                     std::move(f[2].text), std::move(f[3].text),
                                     std::move(f[4].text), std::move(f[5].text)};
    case Action::StegoSealAttemptV3:
      return StegoSealAttemptRequestV3{std::move(f[0].text), std::move(f[1].text),
                                       std::move(f[2].text), std::move(f[3].text),
                                       std::move(f[4].text), std::move(f[5].text)};
    case Action::StegoSealFailurePrepare:
      return StegoSealFailurePrepareRequest{std::move(f[0].text), f[1].count, std::move(f[2].text),
                                            std::move(f[3].text), std::move(f[4].text)};
    case Action::StegoSealFailureCommit:
      return StegoSealFailureCommitRequest{
          std::move(f[0].text), std::move(f[1].text), std::move(f[2].text), f[3].count,
          f[4].count,           std::move(f[5].text), std::move(f[6].text)};
    case Action::CheckUpdate:
      return CheckUpdateRequest{f[0].count,           opt_text(f[1]),       std::move(f[2].text),
                                std::move(f[3].text), std::move(f[4].text), opt_text(f[5])};
    case Action::DownloadUpdate:
      return DownloadUpdateRequest{std::move(f[0].text), std::move(f[1].text), opt_count(f[2])};
    case Action::DownloadUpdateCdn:
      return DownloadUpdateFromCdnRequest{std::move(f[0].text), opt_count(f[1])};
    case Action::WalletBalances:
      return WalletBalancesRequest{f[0].count, std::move(f[1].list)};
    case Action::Hello:
    case Action::Shutdown:
      return std::monostate{};
  }
  return std::monostate{};
}

// ---- Writing ------------------------------------------------------------------------------------

struct Writer {
  std::string out;
  bool first = true;
  void text(std::string_view key, std::string_view value) {
    json::append_key(out, key, first);
    first = false;
    json::append_string(out, value);
  }
  void count(std::string_view key, std::uint64_t value) {
    json::append_key(out, key, first);
    first = false;
    out += std::to_string(value);
  }
  void opt_text(std::string_view key, const std::optional<std::string>& value) {
    if (value) text(key, *value);
  }
  void opt_count(std::string_view key, const std::optional<std::uint64_t>& value) {
    if (value) count(key, *value);
  }
  void list(std::string_view key, const std::vector<std::string>& values) {
    json::append_key(out, key, first);
    first = false;
    out.push_back('[');
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i) out.push_back(',');
      json::append_string(out, values[i]);
    }
    out.push_back(']');
  }

  void fields(const std::monostate&) {}
  void fields(const StegoSealEnrollRequest& r) {
    text("carrier_handle_b64", r.carrier_handle_b64);
    text("device_encryption_pubkey_b64", r.device_encryption_pubkey_b64);
    text("device_binding_proof", r.device_binding_proof);
    text("client_nonce", r.client_nonce);
    text("idempotency_key", r.idempotency_key);
    text("open_verify_key_b64", r.open_verify_key_b64);
    text("kill_verify_key_b64", r.kill_verify_key_b64);
  }
  void fields(const StegoSealUnlockRequest& r) {
    text("carrier_handle_b64", r.carrier_handle_b64);
    count("generation", r.generation);
    text("device_binding_proof", r.device_binding_proof);
    text("client_nonce", r.client_nonce);
  }
  void fields(const StegoSealRebindChallengeRequest& r) {
    text("carrier_handle_b64", r.carrier_handle_b64);
    text("device_binding_proof", r.device_binding_proof);
    text("client_nonce", r.client_nonce);
  }
  void fields(const StegoSealRebindCompleteRequest& r) {
    text("carrier_handle_b64", r.carrier_handle_b64);
    text("device_binding_proof", r.device_binding_proof);
    text("client_nonce", r.client_nonce);
    text("proof_b64", r.proof_b64);
  }
  void fields(const StegoSealAttemptRequest& r) {
    text("carrier_handle_b64", r.carrier_handle_b64);
    text("device_binding_proof", r.device_binding_proof);
    text("client_nonce", r.client_nonce);
    text("attempt_token_b64", r.attempt_token_b64);
    text("open_verify_key_b64", r.open_verify_key_b64);
    text("kill_verify_key_b64", r.kill_verify_key_b64);
  }
  void fields(const StegoSealAttemptRequestV3& r) {
    text("carrier_handle_b64", r.carrier_handle_b64);
    text("device_binding_proof", r.device_binding_proof);
    text("attempt_id", r.attempt_id);
    text("attempt_token_b64", r.attempt_token_b64);
    text("open_verify_key_b64", r.open_verify_key_b64);
    text("kill_verify_key_b64", r.kill_verify_key_b64);
  }
  void fields(const StegoSealFailurePrepareRequest& r) {
    text("carrier_handle_b64", r.carrier_handle_b64);
    count("expected_generation", r.expected_generation);
    text("attempt_id", r.attempt_id);
    text("device_binding_proof", r.device_binding_proof);
    text("client_nonce", r.client_nonce);
  }
  void fields(const StegoSealFailureCommitRequest& r) {
    text("carrier_handle_b64", r.carrier_handle_b64);
    text("pending_id", r.pending_id);
    text("attempt_id", r.attempt_id);
    count("expected_generation", r.expected_generation);
    count("next_generation", r.next_generation);
    text("device_binding_proof", r.device_binding_proof);
    text("client_nonce", r.client_nonce);
  }
  void fields(const CheckUpdateRequest& r) {
    count("current_counter", r.current_counter);
    opt_text("device_binding_proof", r.device_binding_proof);
    text("app_version", r.app_version);
    text("platform", r.platform);
    text("channel", r.channel);
    opt_text("client_nonce", r.client_nonce);
  }
  void fields(const DownloadUpdateRequest& r) {
    text("platform", r.platform);
    text("channel", r.channel);
    opt_count("max_bytes", r.max_bytes);
  }
  void fields(const DownloadUpdateFromCdnRequest& r) {
    text("binary_hash_hex", r.binary_hash_hex);
    opt_count("max_bytes", r.max_bytes);
  }
  void fields(const WalletBalancesRequest& r) {
    count("chain_id", r.chain_id);
    list("addresses", r.addresses);
  }
};

// Which record index of RequestRecord an action carries.
std::size_t record_index(Action action) {
  switch (action) {
    case Action::StegoSealEnroll:
      return 1;
    case Action::StegoSealUnlock:
    case Action::StegoSealUnlockV3:
      return 2;
    case Action::StegoSealRebindChallenge:
      return 3;
    case Action::StegoSealRebindComplete:
      return 4;
    case Action::StegoSealAttempt:
      return 5;
    case Action::StegoSealAttemptV3:
      return 6;
    case Action::StegoSealFailurePrepare:
      return 7;
    case Action::StegoSealFailureCommit:
      return 8;
    case Action::CheckUpdate:
      return 9;
    case Action::DownloadUpdate:
      return 10;
    case Action::DownloadUpdateCdn:
      return 11;
    case Action::WalletBalances:
      return 12;
    case Action::Hello:
    case Action::Shutdown:
      return 0;
  }
  return 0;
}

std::string unknown_variant(std::string_view name) {
  std::string expected = "one of ";
  for (std::size_t i = 0; i < kActionNames.size(); ++i) {
    if (i) expected += ", ";
    expected += "`" + std::string(kActionNames[i]) + "`";
  }
  return "unknown variant `" + std::string(name) + "`, expected " + expected;
}

std::optional<Action> action_by_name(std::string_view name) {
  for (std::size_t i = 0; i < kActionNames.size(); ++i) {
    if (kActionNames[i] == name) return static_cast<Action>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string_view action_name(Action action) {
  return kActionNames[static_cast<std::size_t>(action)];
}

std::string record_json(const RequestRecord& record) {
  Writer w;
  w.out.reserve(128);
  w.out.push_back('{');
  std::visit([&](const auto& r) { w.fields(r); }, record);
  w.out.push_back('}');
  return w.out;
}

std::expected<std::string, std::string> serialize_ipc_request(const Request& request) {
  if (static_cast<std::size_t>(request.action) >= kActionCount ||
      request.record.index() != record_index(request.action)) {
    return std::unexpected("failed to serialize IPC request");
  }
  Writer w;
  w.out.reserve(128);
  w.out.push_back('{');
  w.text("action", action_name(request.action));
  std::visit([&](const auto& r) { w.fields(r); }, request.record);
  w.out.push_back('}');
  return w.out;
}

std::expected<Request, std::string> read_request(std::span<const std::uint8_t> body,
                                                 ReadRequestOptions options) {
  return read_request(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()),
                      options);
}

std::expected<Request, std::string> read_request(std::string_view body,
                                                 ReadRequestOptions options) {
  constexpr std::string_view kExpectedEnum = "internally tagged enum Request";
  json::Reader reader(body, json::Options{options.max_depth});
  auto fail = [](const json::Error& e) { return std::unexpected(e.display()); };

  const auto first = reader.peek_significant();
  if (!first) return fail(reader.error("EOF while parsing a value"));

  std::optional<Action> action;
  std::vector<FieldValue> fields;
  if (*first == '{') {
    if (auto r = reader.enter(); !r) return fail(r.error());
    reader.advance();
    std::vector<json::Member> kept;
    bool first_member = true;
    for (;;) {
      auto key = reader.next_key(first_member);
      if (!key) return fail(key.error());
      if (!*key) break;
      first_member = false;
      if (**key == "action") {
        if (action) return fail(reader.error(json::duplicate_field("action")));
        auto value = reader.value();
        if (!value) return fail(value.error());
        if (!value->is_string()) {
          return fail(reader.error(json::invalid_type(*value, "variant identifier")));
        }
        action = action_by_name(value->string);
        if (!action) return fail(reader.error(unknown_variant(value->string)));
        continue;
      }
      auto value = reader.value();
      if (!value) return fail(value.error());
      kept.push_back(json::Member{std::move(**key), std::move(*value)});
    }
    reader.leave();
    if (!action) return fail(reader.error(json::missing_field("action")));
    const auto specs = fields_of(*action);
    if (!specs.empty()) {
      auto read = json::read_fields(kept, specs);
      if (!read) return std::unexpected(read.error());
      fields = std::move(*read);
    }
  } else if (*first == '[' && options.accept_array) {
    auto value = reader.value();
    if (!value) return fail(value.error());
    if (value->array.empty()) {
      return std::unexpected("invalid length 0, expected " + std::string(kExpectedEnum));
    }
    const auto& tag = value->array.front();
    if (!tag.is_string()) return std::unexpected(json::invalid_type(tag, "variant identifier"));
    action = action_by_name(tag.string);
    if (!action) return std::unexpected(unknown_variant(tag.string));
    const auto specs = fields_of(*action);
    json::Value rest;
    rest.kind = json::Kind::Array;
    rest.array.assign(value->array.begin() + 1, value->array.end());
    auto read = json::read_record(rest, specs, action_name(*action), true);
    if (!read) return std::unexpected(read.error());
    fields = std::move(*read);
  } else {
    auto value = reader.value();
    if (!value) return fail(value.error());
    return fail(reader.error(json::invalid_type(*value, kExpectedEnum)));
  }
  if (auto end = reader.finish(); !end) return fail(end.error());
  return Request{*action, build_record(*action, fields)};
}

}  // namespace vk::walletnet
