#include "vk/walletlink/fountain/part.hpp"

#include <limits>

#include "vk/walletlink/bytewords.hpp"

namespace vk::walletlink {

namespace {

std::unexpected<WalletLinkError> malformed(std::string_view detail) {
  return std::unexpected(make_error(WalletLinkErrorKind::MalformedUr, detail));
}

// An optional single '+', then one or more ASCII digits, no overflow of `max`.
std::optional<std::uint64_t> read_decimal(std::string_view s, std::uint64_t max) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

bool valid_type(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace

Result<ParsedUrPart> parse_ur_text(std::string_view raw) {
  if (raw.empty()) return malformed("missing ur: scheme");
  std::string text(raw);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (text.size() < 3 || text.compare(0, 3, "ur:") != 0) return malformed("missing ur: scheme");

  std::string_view rest(text);
  rest.remove_prefix(3);
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto slash = rest.find('/');
    pieces.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (pieces.size() != 2 && pieces.size() != 3) {
    return malformed("expected ur:<type>/<message> or ur:<type>/<seq>/<fragment>");
  }
  if (!valid_type(pieces[0])) return std::unexpected(make_error(WalletLinkErrorKind::InvalidUrType));

  ParsedUrPart out;
  out.ur_type = std::string(pieces[0]);
  if (pieces.size() == 2) {
    auto payload = decode_minimal_bytewords(pieces[1]);
    if (!payload) return std::unexpected(payload.error());
    out.payload = std::move(*payload);
    return out;
  }

  const std::string_view seq = pieces[1];
  const auto dash = seq.find('-');
  if (dash == std::string_view::npos) return malformed("malformed seq component");
  const auto num = read_decimal(seq.substr(0, dash), std::numeric_limits<std::uint32_t>::max());
  if (!num) return malformed("malformed seqNum");
  const auto len = read_decimal(seq.substr(dash + 1), std::numeric_limits<std::uint64_t>::max());
  if (!len) return malformed("malformed seqLen");
  if (*num == 0 || *len == 0) return malformed("seq values must be >= 1");
  auto payload = decode_minimal_bytewords(pieces[2]);
  if (!payload) return std::unexpected(payload.error());
  out.seq = UrSeq{static_cast<std::uint32_t>(*num), *len};
  out.payload = std::move(*payload);
  return out;
}

Result<FountainPart> parse_fountain_part(ByteView payload) {
  auto item = decode_cbor_item(payload);
  if (!item) return std::unexpected(item.error());
  if (item->kind != CborValue::Kind::Array) {
    return std::unexpected(make_error(WalletLinkErrorKind::InvalidCbor, "part must be an array"));
  }
  if (item->items.size() != 5) {
    return std::unexpected(
        make_error(WalletLinkErrorKind::InvalidFountainPart, "expected five elements"));
  }
  const auto& it = item->items;
  auto uint_below = [](const CborValue& v, std::uint64_t limit_exclusive_or_zero) {
    if (v.kind != CborValue::Kind::Unsigned) return false;
    return limit_exclusive_or_zero == 0 || v.number < limit_exclusive_or_zero;
  };
  auto cbor_error = [](std::string_view d) {
    return std::unexpected(make_error(WalletLinkErrorKind::InvalidCbor, d));
  };
  constexpr std::uint64_t k2p32 = 1ULL << 32;
  if (!uint_below(it[0], k2p32)) return cbor_error("seqNum");
  if (!uint_below(it[1], 0)) return cbor_error("seqLen");
  if (!uint_below(it[2], 0)) return cbor_error("messageLen");
  if (!uint_below(it[3], k2p32)) return cbor_error("checksum");
  if (it[4].kind != CborValue::Kind::Bytes) return cbor_error("data");

  FountainPart part;
  part.seq_num = static_cast<std::uint32_t>(it[0].number);
  part.seq_len = it[1].number;
  part.message_len = it[2].number;
  part.checksum = static_cast<std::uint32_t>(it[3].number);
  auto part_error = [](std::string_view d) {
    return std::unexpected(make_error(WalletLinkErrorKind::InvalidFountainPart, d));
  };
  if (part.seq_num == 0) return part_error("seqNum must be >= 1");
  if (part.seq_len == 0 || part.seq_len > kMaxSeqLen) return part_error("seqLen out of range");
  const std::uint64_t frag = it[4].bytes.size();
  if (frag == 0) return part_error("empty fragment data");
  if (part.message_len > kMaxMessageLen ||
      frag > std::numeric_limits<std::uint64_t>::max() / part.seq_len) {
    return part_error("messageLen out of range");
  }
  const std::uint64_t total = part.seq_len * frag;
  if (total < part.message_len || (part.seq_len - 1) * frag >= part.message_len) {
    return part_error("messageLen inconsistent with seqLen and fragment size");
  }
  part.data = it[4].bytes;
  return part;
}

Bytes encode_fountain_part(const FountainPart& part) {
  std::vector<CborValue> items;
  items.push_back(CborValue::unsigned_int(part.seq_num));
  items.push_back(CborValue::unsigned_int(part.seq_len));
  items.push_back(CborValue::unsigned_int(part.message_len));
  items.push_back(CborValue::unsigned_int(part.checksum));
  items.push_back(CborValue::byte_string(part.data));
  return *vk::codec::cbor::write_item(CborValue::array(std::move(items)));
}

}  // namespace vk::walletlink
