// The decoder of one scan: pins the UR type of the first accepted text, takes a single-part UR
// whole, and rebuilds a fountain-coded message from its parts in any order, repeats and mixed
// parts included. Unresolved mixed parts are bounded in number and total width so a hostile
// stream cannot grow the decoder without end.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vk/walletlink/fountain/chooser.hpp"
#include "vk/walletlink/fountain/part.hpp"

namespace vk::walletlink {

struct DecodedUr {
  std::string ur_type;
  Bytes message;

  friend bool operator==(const DecodedUr&, const DecodedUr&) = default;
};

struct FragmentMix {
  FragmentIndexes indexes;
  Bytes data;
};

struct FountainParams {
  std::uint64_t seq_len = 0;
  std::uint64_t message_len = 0;
  std::uint64_t fragment_len = 0;
  std::uint32_t checksum = 0;
};

class FountainDecoder {
 public:
  // False when the part belongs to another message; nothing changes then.
  bool receive_fountain_part(const FountainPart& part);

  [[nodiscard]] const std::optional<std::variant<Bytes, WalletLinkError>>& result() const {
    return result_;
  }
  [[nodiscard]] const std::optional<FountainParams>& params() const { return params_; }
  [[nodiscard]] std::size_t received_count() const { return received_.size(); }
  [[nodiscard]] std::uint64_t processed() const { return processed_; }
  [[nodiscard]] std::size_t mixed_count() const { return mixed_parts_.size(); }
  // The index-set sizes of the unresolved mixed parts, added up.
  [[nodiscard]] std::uint64_t mixed_width() const;

 private:
  void work_simple(FragmentMix mix);
  void work_mixed(FragmentMix mix);
  void reduce_mixed_parts_by(const FragmentMix& p);

  std::optional<FountainParams> params_;
  std::optional<std::variant<Bytes, WalletLinkError>> result_;
  std::deque<FragmentMix> queue_;
  std::optional<FragmentChooser> chooser_;
  std::map<FragmentIndexes, FragmentMix> simple_parts_;
  std::map<FragmentIndexes, FragmentMix> mixed_parts_;
  FragmentIndexes received_;
  std::uint64_t processed_ = 0;
};

// One part reduced by another: when b's indexes are a proper subset of a's, a loses them and
// takes b's data XORed in; otherwise a comes back unchanged.
[[nodiscard]] FragmentMix reduce_part_by(const FragmentMix& a, const FragmentMix& b);

using UrResult = std::variant<DecodedUr, WalletLinkError>;

class UrDecoder {
 public:
  // True when the text was taken into this scan; false when it belongs to another scan (other
  // type, other message, single part during a multi-part message) or the decoder is finished.
  // An error (unreadable text or part) leaves the decoder as it was.
  Result<bool> receive_ur_part(std::string_view text);

  [[nodiscard]] bool is_complete() const { return result_.has_value(); }
  [[nodiscard]] std::size_t received_parts() const { return fountain_.received_count(); }
  // The message's fragment count once its first part was accepted.
  [[nodiscard]] std::optional<std::uint64_t> expected_parts() const;
  [[nodiscard]] const std::optional<std::string>& expected_type() const { return expected_type_; }

  // Ends the decoder: its result, if any.
  std::optional<UrResult> take_ur_result() &&;

 private:
  std::optional<std::string> expected_type_;
  FountainDecoder fountain_;
  std::optional<UrResult> result_;
};

}  // namespace vk::walletlink
