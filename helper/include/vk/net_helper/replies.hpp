// The reply side of vornakite-net-helper: the two envelopes, the data objects, the frame writer
// and the streamed relay of an update artifact.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vk/walletnet/frame.hpp"
#include "vk/walletnet/responses.hpp"

namespace vk::net_helper {

inline constexpr std::size_t kFailureTextCap = 4096;
inline constexpr std::uint64_t kArtifactCapLimit = 268'435'456;

template <typename T>
using Outcome = std::expected<T, std::string>;

using RequestId = std::array<std::uint8_t, 4>;

// Where frames go: each call writes one whole frame and flushes it; false on failure.
class FrameOutput {
 public:
  virtual ~FrameOutput() = default;
  virtual bool write(std::span<const std::uint8_t> frame) = 0;
};

// Standard output (or any descriptor), unbuffered: a frame is one write(2) sequence.
class FdOutput final : public FrameOutput {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  bool write(std::span<const std::uint8_t> frame) override;

 private:
  int fd_;
};

// The longest prefix of at most 4096 bytes that does not split a UTF-8 character.
[[nodiscard]] std::string cut_error_text(std::string_view text);
// {"success":false,"error":"<cut text>"}
[[nodiscard]] std::string failure_body(std::string_view text);
// {"success":true,"data":<data>}, or the failure "response exceeds the frame cap" when that body
// would be longer than 2,097,152 bytes.
[[nodiscard]] std::string success_body(std::string_view data_json);

bool write_frame(FrameOutput& out, walletnet::FrameKind kind, RequestId id, std::string_view body);

// Data objects, keys in the documented order.
[[nodiscard]] std::string hello_data(const walletnet::NetHelperHello& hello);
[[nodiscard]] std::string signed_data(const walletnet::StegoSealSignedResponse& response);

struct SignedEnvelope {
  std::string signed_payload;
  std::string signature_b64;
};
struct CheckUpdateResponse {
  bool update_available = false;
  std::optional<std::string> update_manifest;
  std::optional<std::string> pending_manifest_seal;
  std::optional<SignedEnvelope> signed_v2;
};
[[nodiscard]] std::string check_update_data(const CheckUpdateResponse& response);

struct WalletBalanceEntry {
  std::string address;
  std::optional<std::string> wei;
  bool confirmed = false;
  std::optional<std::uint64_t> block_number;
  std::uint8_t agreeing_sources = 0;
};
[[nodiscard]] std::string balances_data(std::span<const WalletBalanceEntry> entries);

// One kind-2 frame from an outcome whose value is already the data object's JSON.
bool write_json_reply(const Outcome<std::string>& outcome, RequestId id, FrameOutput& out);
bool write_hello_reply(const Outcome<walletnet::NetHelperHello>& outcome, RequestId id,
                       FrameOutput& out);
bool write_signed_reply(const Outcome<walletnet::StegoSealSignedResponse>& outcome, RequestId id,
                        FrameOutput& out);

// ---- Artifact stream ----------------------------------------------------------------------------

struct BodyEnd {};
struct BodyFailure {
  std::string text;
};
using BodyPiece = std::variant<std::vector<std::uint8_t>, BodyFailure, BodyEnd>;

// An open download reply whose body has not been read.
class ArtifactBody {
 public:
  virtual ~ArtifactBody() = default;
  // The exact length announced before any byte arrives (a content length), if any.
  virtual std::optional<std::uint64_t> announced_length() = 0;
  virtual BodyPiece next_piece() = 0;
};

// The size cap of one artifact stream from the request's `max_bytes`.
[[nodiscard]] std::uint64_t download_size_cap(std::optional<std::uint64_t> max_bytes);

void send_update_artifact(Outcome<std::unique_ptr<ArtifactBody>> download, std::uint64_t cap,
                          RequestId id, FrameOutput& out);

}  // namespace vk::net_helper
