#include "vk/walletlink/fountain/decoder.hpp"

#include <algorithm>
#include <iterator>

#include "vk/walletlink/bytewords.hpp"

namespace vk::walletlink {

namespace {

bool is_proper_subset(const FragmentIndexes& small, const FragmentIndexes& big) {
  return small.size() < big.size() && std::includes(big.begin(), big.end(), small.begin(), small.end());
}

}  // namespace

FragmentMix reduce_part_by(const FragmentMix& a, const FragmentMix& b) {
  if (!is_proper_subset(b.indexes, a.indexes)) return a;
  FragmentMix out;
  std::set_difference(a.indexes.begin(), a.indexes.end(), b.indexes.begin(), b.indexes.end(),
                      std::inserter(out.indexes, out.indexes.end()));
  out.data = a.data;
  const std::size_t n = std::min(out.data.size(), b.data.size());
  for (std::size_t i = 0; i < n; ++i) out.data[i] ^= b.data[i];
  return out;
}

bool FountainDecoder::receive_fountain_part(const FountainPart& part) {
  const FountainParams incoming{part.seq_len, part.message_len, part.data.size(), part.checksum};
  if (!params_) {
    params_ = incoming;
  } else if (params_->seq_len != incoming.seq_len || params_->message_len != incoming.message_len ||
             params_->checksum != incoming.checksum ||
             params_->fragment_len != incoming.fragment_len) {
    return false;
  }
  if (!chooser_) chooser_.emplace(params_->seq_len, params_->checksum);

  queue_.push_back(FragmentMix{chooser_->choose_fragments(part.seq_num), part.data});
  while (!result_ && !queue_.empty()) {
    FragmentMix mix = std::move(queue_.front());
    queue_.pop_front();
    if (mix.indexes.size() == 1) {
      work_simple(std::move(mix));
    } else {
      work_mixed(std::move(mix));
    }
  }
  ++processed_;
  return true;
}

void FountainDecoder::work_simple(FragmentMix mix) {
  const std::uint64_t index = *mix.indexes.begin();
  if (received_.contains(index)) return;
  received_.insert(index);
  const FragmentIndexes key = mix.indexes;
  simple_parts_.emplace(key, mix);

  if (received_.size() == params_->seq_len) {
    Bytes message;
    message.reserve(static_cast<std::size_t>(params_->seq_len * params_->fragment_len));
    for (const auto& [k, part] : simple_parts_) {
      message.insert(message.end(), part.data.begin(), part.data.end());
    }
    message.resize(static_cast<std::size_t>(params_->message_len));
    if (crc32(message) == params_->checksum) {
      result_ = std::move(message);
    } else {
      result_ = make_error(WalletLinkErrorKind::FountainChecksum);
    }
    return;
  }
  reduce_mixed_parts_by(mix);
}

void FountainDecoder::work_mixed(FragmentMix mix) {
  if (mixed_parts_.contains(mix.indexes)) return;
  FragmentMix m = std::move(mix);
  for (const auto& [k, simple] : simple_parts_) m = reduce_part_by(m, simple);
  for (const auto& [k, mixed] : mixed_parts_) m = reduce_part_by(m, mixed);
  if (m.indexes.size() == 1) {
    queue_.push_back(std::move(m));
    return;
  }
  const std::uint64_t seq_len = params_->seq_len;
  const std::uint64_t max_mixed = std::min<std::uint64_t>(4096, std::max<std::uint64_t>(16, 2 * seq_len));
  const std::uint64_t max_indexes =
      std::min<std::uint64_t>(1000000, std::max<std::uint64_t>(4096, 64 * seq_len));
  const std::uint64_t total = mixed_width() + m.indexes.size();  // both far below 2^64
  if (mixed_parts_.size() >= max_mixed || total > max_indexes) {
    result_ = make_error(WalletLinkErrorKind::PartBudgetExceeded);
    return;
  }
  reduce_mixed_parts_by(m);
  const FragmentIndexes key = m.indexes;
  mixed_parts_.insert_or_assign(key, std::move(m));
}

std::uint64_t FountainDecoder::mixed_width() const {
  std::uint64_t held = 0;
  for (const auto& [k, mixed] : mixed_parts_) held += k.size();
  return held;
}

void FountainDecoder::reduce_mixed_parts_by(const FragmentMix& p) {
  std::map<FragmentIndexes, FragmentMix> kept;
  auto old = std::move(mixed_parts_);
  mixed_parts_.clear();
  for (auto& [k, entry] : old) {
    FragmentMix r = reduce_part_by(entry, p);
    if (r.indexes.size() == 1) {
      queue_.push_back(std::move(r));
    } else {
      const FragmentIndexes key = r.indexes;
      kept.insert_or_assign(key, std::move(r));
    }
  }
  mixed_parts_ = std::move(kept);
}

Result<bool> UrDecoder::receive_ur_part(std::string_view text) {
  if (result_) return false;
  auto parsed = parse_ur_text(text);
  if (!parsed) return std::unexpected(parsed.error());

  if (!parsed->seq) {
    if (expected_type_ && *expected_type_ != parsed->ur_type) return false;
    if (fountain_.processed() > 0) return false;
    expected_type_ = parsed->ur_type;
    result_ = DecodedUr{parsed->ur_type, std::move(parsed->payload)};
    return true;
  }

  auto part = parse_fountain_part(parsed->payload);
  if (!part) return std::unexpected(part.error());
  if (part->seq_num != parsed->seq->seq_num || part->seq_len != parsed->seq->seq_len) {
    return std::unexpected(
        make_error(WalletLinkErrorKind::MalformedUr, "seq path component disagrees with part CBOR"));
  }
  // The type is pinned only once the part is known to belong here, so a refused first part
  // leaves the decoder untouched.
  if (expected_type_ && *expected_type_ != parsed->ur_type) return false;
  const bool pin = !expected_type_;
  if (!fountain_.receive_fountain_part(*part)) return false;
  if (pin) expected_type_ = parsed->ur_type;

  if (fountain_.result()) {
    const auto& fr = *fountain_.result();
    if (const auto* message = std::get_if<Bytes>(&fr)) {
      result_ = DecodedUr{*expected_type_, *message};
    } else {
      result_ = std::get<WalletLinkError>(fr);
    }
  }
  return true;
}

std::optional<std::uint64_t> UrDecoder::expected_parts() const {
  if (const auto& p = fountain_.params()) return p->seq_len;
  return std::nullopt;
}

std::optional<UrResult> UrDecoder::take_ur_result() && { return std::move(result_); }

}  // namespace vk::walletlink
