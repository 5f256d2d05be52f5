// Shared helpers of the walletlink tests: hex, committed vectors, the reference message
// generator and a fountain encoder that exists only to make further decoder cases.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vk/walletlink/bytewords.hpp"
#include "vk/walletlink/fountain/chooser.hpp"
#include "vk/walletlink/fountain/part.hpp"
#include "vk/walletlink/sampler.hpp"

namespace vk::walletlink::test {

inline Bytes unhex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

inline std::string hex(ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline nlohmann::json load_vectors(const std::string& name) {
  std::ifstream in(std::string(VK_SOURCE_DIR) + "/tests/vectors/walletlink/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str());
}

// The reference suite's message: bytes drawn from Xoshiro256** seeded with SHA-256 of `seed`.
inline Bytes make_message(std::string_view seed, std::size_t len) {
  auto rng = Xoshiro256::from_seed(as_bytes(seed));
  Bytes out(len);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng.next_double() * 256.0);
  return out;
}

// The message wrapped as one CBOR byte string, as the reference UR tests send it.
inline Bytes cbor_byte_string(ByteView message) {
  return *vk::codec::cbor::write_item(vk::codec::cbor::Value::byte_string(message));
}

// Test-only fountain encoder: splits a message into seqLen fragments of the nominal length and
// writes part n as the XOR of the fragments the chooser picks for n.
class TestFountainEncoder {
 public:
  TestFountainEncoder(ByteView message, std::size_t max_fragment_len)
      : message_(message.begin(), message.end()), checksum_(crc32(message)) {
    std::size_t count = 1;
    for (;; ++count) {
      fragment_len_ = (message_.size() + count - 1) / count;
      if (fragment_len_ <= max_fragment_len) break;
    }
    seq_len_ = count;
    Bytes padded = message_;
    padded.resize(seq_len_ * fragment_len_, 0);
    for (std::size_t i = 0; i < seq_len_; ++i) {
      fragments_.emplace_back(padded.begin() + static_cast<std::ptrdiff_t>(i * fragment_len_),
                              padded.begin() + static_cast<std::ptrdiff_t>((i + 1) * fragment_len_));
    }
  }

  std::size_t seq_len() const { return seq_len_; }
  std::uint32_t checksum() const { return checksum_; }

  FountainPart part(std::uint32_t seq_num) const {
    FragmentChooser chooser(seq_len_, checksum_);
    FountainPart p;
    p.seq_num = seq_num;
    p.seq_len = seq_len_;
    p.message_len = message_.size();
    p.checksum = checksum_;
    p.data.assign(fragment_len_, 0);
    for (auto index : chooser.choose_fragments(seq_num)) {
      for (std::size_t i = 0; i < fragment_len_; ++i) p.data[i] ^= fragments_[index][i];
    }
    return p;
  }

  std::string text(std::string_view type, std::uint32_t seq_num) const {
    return "ur:" + std::string(type) + "/" + std::to_string(seq_num) + "-" + std::to_string(seq_len_) +
           "/" + encode_minimal_bytewords(encode_fountain_part(part(seq_num)));
  }

 private:
  Bytes message_;
  std::uint32_t checksum_;
  std::size_t fragment_len_ = 0;
  std::size_t seq_len_ = 0;
  std::vector<Bytes> fragments_;
};

}  // namespace vk::walletlink::test
