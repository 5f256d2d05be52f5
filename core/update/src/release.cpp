#include "vk/update/release.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "vk/base/byte_order.hpp"
#include "vk/codec/base64.hpp"
#include "vk/codec/json.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/update/versions.hpp"

namespace vk::update {
namespace {

namespace json = codec::json;
using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

constexpr unsigned kMaxDepth = 128;

// The P-256 group order n, big-endian.
constexpr std::array<std::uint8_t, 32> kOrder = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

bool scalar_in_range(const std::array<std::uint8_t, 32>& v) {
  if (std::all_of(v.begin(), v.end(), [](std::uint8_t b) { return b == 0; })) return false;
  return std::lexicographical_compare(v.begin(), v.end(), kOrder.begin(), kOrder.end());
}

bool is_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// OpenSSH wire reading: u32 big-endian lengths and bounded strings.
class Wire {
 public:
  explicit Wire(ByteSpan bytes) : in_(bytes) {}
  std::optional<std::uint32_t> u32() {
    std::uint32_t v = 0;
    if (!in_.read_be32(v)) return std::nullopt;
    return v;
  }
  std::optional<ByteSpan> string() {
    const auto length = u32();
    if (!length) return std::nullopt;
    return in_.read_bytes(*length);
  }
  std::optional<ByteSpan> raw(std::size_t n) { return in_.read_bytes(n); }
  [[nodiscard]] bool empty() const { return in_.remaining() == 0; }

 private:
  vk::base::ByteReader in_;
};

bool equals(ByteSpan bytes, std::string_view text) {
  return bytes.size() == text.size() && std::equal(bytes.begin(), bytes.end(), text.begin(),
                                                   [](std::uint8_t b, char c) {
                                                     return b == static_cast<std::uint8_t>(c);
                                                   });
}

std::string as_text(ByteSpan bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

void put_string(Bytes& out, ByteSpan bytes) {
  vk::base::append_be32(out, static_cast<std::uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void put_string(Bytes& out, std::string_view text) {
  put_string(out, crypto::as_bytes(text));
}

// An SSH mpint: one leading zero dropped, at most 32 bytes left, right-aligned.
std::optional<std::array<std::uint8_t, 32>> mpint32(ByteSpan bytes) {
  if (!bytes.empty() && bytes[0] == 0) bytes = bytes.subspan(1);
  if (bytes.size() > 32) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(32 - bytes.size()));
  return out;
}

// A minimal DER INTEGER body holding a positive value of at most 32 bytes.
std::optional<std::array<std::uint8_t, 32>> der_integer(ByteSpan body) {
  if (body.empty()) return std::nullopt;
  if (body[0] & 0x80) return std::nullopt;  // negative
  if (body[0] == 0) {
    if (body.size() == 1) return mpint32({});  // zero: refused later by the range check
    if (!(body[1] & 0x80)) return std::nullopt;  // a padding zero that was not needed
    body = body.subspan(1);
  }
  if (body.size() > 32) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  std::copy(body.begin(), body.end(), out.begin() + static_cast<std::ptrdiff_t>(32 - body.size()));
  return out;
}

// A DER TLV with a minimal definite length; the content's span.
std::optional<ByteSpan> der_take(ByteSpan& in, std::uint8_t tag) {
  if (in.size() < 2 || in[0] != tag) return std::nullopt;
  std::size_t length = in[1];
  std::size_t header = 2;
  if (length & 0x80) {
    // Only one length byte can be needed here, and then only for 128 to 255.
    if (length != 0x81 || in.size() < 3 || in[2] < 0x80) return std::nullopt;
    length = in[2];
    header = 3;
  }
  if (in.size() - header < length) return std::nullopt;
  const auto out = in.subspan(header, length);
  in = in.subspan(header + length);
  return out;
}

struct EvpKey {
  EVP_PKEY* key = nullptr;
  ~EvpKey() { EVP_PKEY_free(key); }
};

bool load_point(ByteSpan point, EvpKey& out) {
  if (point.empty()) return false;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  if (ctx == nullptr) return false;
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                        const_cast<std::uint8_t*>(point.data()), point.size()),
      OSSL_PARAM_construct_end()};
  bool ok = EVP_PKEY_fromdata_init(ctx) == 1 &&
            EVP_PKEY_fromdata(ctx, &out.key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return false;
  EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, out.key, nullptr);
  ok = check != nullptr && EVP_PKEY_public_check(check) == 1;
  EVP_PKEY_CTX_free(check);
  return ok;
}

// The minimal DER SEQUENCE of two INTEGERs.
Bytes der_signature(const std::array<std::uint8_t, 32>& r, const std::array<std::uint8_t, 32>& s) {
  const auto integer = [](const std::array<std::uint8_t, 32>& v) {
    std::size_t start = 0;
    while (start < 31 && v[start] == 0) ++start;
    Bytes body;
    if (v[start] & 0x80) body.push_back(0);
    body.insert(body.end(), v.begin() + static_cast<std::ptrdiff_t>(start), v.end());
    Bytes out{0x02, static_cast<std::uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  const Bytes ri = integer(r);
  const Bytes si = integer(s);
  Bytes out{0x30, static_cast<std::uint8_t>(ri.size() + si.size())};
  out.insert(out.end(), ri.begin(), ri.end());
  out.insert(out.end(), si.begin(), si.end());
  return out;
}

std::vector<std::string_view> key_lines(std::string_view block) {
  std::vector<std::string_view> lines;
  while (!block.empty()) {
    const auto end = block.find('\n');
    std::string_view line = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view() : block.substr(end + 1);
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    lines.push_back(line);
  }
  return lines;
}

std::optional<Bytes> hex_bytes(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]);
    const int lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::expected<ReleaseSignature, std::string> read_signature(const json::Value& value) {
  static constexpr json::FieldSpec kFields[] = {{"format", json::FieldType::Text},
                                                {"signature", json::FieldType::Text}};
  auto f = json::read_record(value, kFields, "ReleaseSignature", true);
  if (!f) return std::unexpected(f.error());
  return ReleaseSignature{std::move((*f)[0].text), std::move((*f)[1].text)};
}

std::expected<std::vector<ReleaseSignature>, std::string> read_signature_list(
    const json::Value& value) {
  if (!value.is_array()) return std::unexpected(json::invalid_type(value, "a sequence"));
  std::vector<ReleaseSignature> out;
  for (const auto& item : value.array) {
    auto signature = read_signature(item);
    if (!signature) return std::unexpected(signature.error());
    out.push_back(std::move(*signature));
  }
  return out;
}

bool verify_sshsig(std::string_view text, std::string_view message, const ReleaseKeys& keys) {
  const auto blob = dearmor_sshsig(text);
  if (!blob) return false;
  const auto sig = read_sshsig(*blob);
  if (!sig) return false;
  if (std::find(keys.hardware.begin(), keys.hardware.end(), sig->key) == keys.hardware.end()) {
    return false;
  }
  Bytes message_hash;
  if (sig->hash_algorithm == "sha256") {
    const auto h = crypto::sha256(crypto::as_bytes(message));
    message_hash.assign(h.begin(), h.end());
  } else {
    const auto h = crypto::sha512(crypto::as_bytes(message));
    message_hash.assign(h.begin(), h.end());
  }
  Bytes signed_data{'S', 'S', 'H', 'S', 'I', 'G'};
  put_string(signed_data, sig->namespace_);
  put_string(signed_data, ByteSpan(sig->reserved));
  put_string(signed_data, sig->hash_algorithm);
  put_string(signed_data, ByteSpan(message_hash));
  const auto sk = read_sk_signature(sig->signature);
  if (!sk) return false;
  Bytes presented;
  const auto app_hash = crypto::sha256(crypto::as_bytes(sig->key.application));
  presented.insert(presented.end(), app_hash.begin(), app_hash.end());
  presented.push_back(sk->flags);
  presented.insert(presented.end(), sk->counter.begin(), sk->counter.end());
  const auto data_hash = crypto::sha256(signed_data);
  presented.insert(presented.end(), data_hash.begin(), data_hash.end());
  return p256_verify(sig->key.point, presented, sk->r, sk->s);
}

bool verify_se_p256(std::string_view text, std::string_view message, const ReleaseKeys& keys) {
  const auto der = codec::base64_decode_strict(trim(text));
  if (!der) return false;
  const auto rs = read_der_ecdsa_signature(*der);
  if (!rs) return false;
  std::array<std::uint8_t, 32> r{};
  std::array<std::uint8_t, 32> s{};
  std::copy_n(rs->begin(), 32, r.begin());
  std::copy_n(rs->begin() + 32, 32, s.begin());
  for (const auto& point : keys.secure_enclave) {
    if (p256_verify(point, crypto::as_bytes(message), r, s)) return true;
  }
  return false;
}

}  // namespace

// ---- Files ---------------------------------------------------------------------------------------

std::expected<ReleaseProof, std::string> read_release_proof(std::string_view text) {
  auto value = json::parse(text, json::Options{kMaxDepth});
  if (!value) return std::unexpected(value.error().display());
  ReleaseProof proof;
  if (value->is_array()) {
    if (value->array.empty() || value->array.size() > 2) {
      return std::unexpected("invalid length " + std::to_string(value->array.size()) +
                             ", expected struct ReleaseProof with 2 elements");
    }
    if (!value->array[0].is_string()) {
      return std::unexpected(json::invalid_type(value->array[0], "a string"));
    }
    proof.version = value->array[0].string;
    if (value->array.size() == 2 && !value->array[1].is_null()) {
      auto list = read_signature_list(value->array[1]);
      if (!list) return std::unexpected(list.error());
      proof.signatures = std::move(*list);
    }
    return proof;
  }
  if (!value->is_object()) {
    return std::unexpected(json::invalid_type(*value, "struct ReleaseProof"));
  }
  bool version_seen = false;
  bool signatures_seen = false;
  for (const auto& member : value->object) {
    if (member.key == "version") {
      if (version_seen) return std::unexpected(json::duplicate_field("version"));
      version_seen = true;
      if (!member.value.is_string()) {
        return std::unexpected(json::invalid_type(member.value, "a string"));
      }
      proof.version = member.value.string;
    } else if (member.key == "signatures") {
      if (signatures_seen) return std::unexpected(json::duplicate_field("signatures"));
      signatures_seen = true;
      if (member.value.is_null()) continue;
      auto list = read_signature_list(member.value);
      if (!list) return std::unexpected(list.error());
      proof.signatures = std::move(*list);
    }
  }
  if (!version_seen) return std::unexpected(json::missing_field("version"));
  return proof;
}

std::optional<std::string> release_manifest_text(std::string_view update_info) {
  const auto version = read_manifest_version(update_info);
  if (!version) return std::nullopt;
  std::vector<ReleaseSignature> signatures;
  if (auto value = json::parse(update_info, json::Options{kMaxDepth}); value) {
    // A repeated member makes the list unreadable, and an unreadable list counts as none.
    std::size_t seen = 0;
    const json::Value* list = nullptr;
    for (const auto& member : value->object) {
      if (member.key == "release_signatures") {
        ++seen;
        list = &member.value;
      }
    }
    if (seen == 1) {
      if (auto read = read_signature_list(*list)) signatures = std::move(*read);
    }
  }
  std::string out = "{";
  json::append_key(out, "version", true);
  json::append_string(out, *version);
  json::append_key(out, "signatures", false);
  out += '[';
  for (std::size_t i = 0; i < signatures.size(); ++i) {
    if (i > 0) out += ',';
    out += '{';
    json::append_key(out, "format", true);
    json::append_string(out, signatures[i].format);
    json::append_key(out, "signature", false);
    json::append_string(out, signatures[i].signature);
    out += '}';
  }
  out += "]}";
  return out;
}

// ---- Keys ----------------------------------------------------------------------------------------

ReleaseKeys parse_release_keys(std::string_view secure_enclave_block,
                               std::string_view hardware_block) {
  ReleaseKeys keys;
  for (const auto line : key_lines(secure_enclave_block)) {
    auto point = hex_bytes(trim(line));
    if (point && p256_point_valid(*point)) keys.secure_enclave.push_back(std::move(*point));
  }
  for (const auto line : key_lines(hardware_block)) {
    std::vector<std::string_view> parts;
    std::string_view rest = line;
    while (!rest.empty()) {
      while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
      if (rest.empty()) break;
      std::size_t end = 0;
      while (end < rest.size() && !is_space(rest[end])) ++end;
      parts.push_back(rest.substr(0, end));
      rest.remove_prefix(end);
    }
    if (parts.size() < 2 || parts[0] != kSkEcdsaType) continue;
    const auto blob = codec::base64_decode_strict(parts[1]);
    if (!blob) continue;
    if (auto key = read_sk_ecdsa_key_blob(*blob)) keys.hardware.push_back(std::move(*key));
  }
  return keys;
}

std::string build_release_message(std::string_view platform, std::string_view version,
                                  std::string_view hash_hex) {
  std::string hash(trim(hash_hex));
  for (auto& c : hash) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string out = "vornakite-release-v1\nplatform=";
  out += trim(platform);
  out += "\nversion=";
  out += trim(version);
  out += "\nblake3=";
  out += hash;
  out += '\n';
  return out;
}

// ---- Wire readers --------------------------------------------------------------------------------

std::optional<HardwareReleaseKey> read_sk_ecdsa_key_blob(ByteSpan blob) {
  Wire w(blob);
  const auto type = w.string();
  if (!type || !equals(*type, kSkEcdsaType)) return std::nullopt;
  const auto curve = w.string();
  if (!curve || !equals(*curve, "nistp256")) return std::nullopt;
  const auto q = w.string();
  if (!q || !p256_point_valid(*q)) return std::nullopt;
  const auto application = w.string();
  if (!application || !w.empty()) return std::nullopt;
  return HardwareReleaseKey{Bytes(q->begin(), q->end()), as_text(*application)};
}

std::optional<SshSig> read_sshsig(ByteSpan blob) {
  Wire w(blob);
  const auto magic = w.raw(6);
  if (!magic || !equals(*magic, "SSHSIG")) return std::nullopt;
  const auto version = w.u32();
  if (!version || *version != 1) return std::nullopt;
  const auto public_key = w.string();
  if (!public_key) return std::nullopt;
  auto key = read_sk_ecdsa_key_blob(*public_key);
  if (!key) return std::nullopt;
  const auto ns = w.string();
  if (!ns || !equals(*ns, kReleaseNamespace)) return std::nullopt;
  const auto reserved = w.string();
  if (!reserved) return std::nullopt;
  const auto hash = w.string();
  if (!hash || !(equals(*hash, "sha256") || equals(*hash, "sha512"))) return std::nullopt;
  const auto signature = w.string();
  if (!signature || !w.empty()) return std::nullopt;
  return SshSig{std::move(*key), as_text(*ns), Bytes(reserved->begin(), reserved->end()),
                as_text(*hash), Bytes(signature->begin(), signature->end())};
}

std::optional<SkSignature> read_sk_signature(ByteSpan blob) {
  Wire w(blob);
  const auto type = w.string();
  if (!type || !equals(*type, kSkEcdsaType)) return std::nullopt;
  const auto ecdsa = w.string();
  if (!ecdsa) return std::nullopt;
  Wire inner(*ecdsa);
  const auto r = inner.string();
  const auto s = r ? inner.string() : std::nullopt;
  if (!r || !s || !inner.empty()) return std::nullopt;
  const auto r32 = mpint32(*r);
  const auto s32 = mpint32(*s);
  if (!r32 || !s32) return std::nullopt;
  const auto flags = w.raw(1);
  const auto counter = flags ? w.raw(4) : std::nullopt;
  if (!flags || !counter || !w.empty()) return std::nullopt;
  if (((*flags)[0] & 1) == 0) return std::nullopt;
  SkSignature out;
  out.r = *r32;
  out.s = *s32;
  out.flags = (*flags)[0];
  std::copy(counter->begin(), counter->end(), out.counter.begin());
  return out;
}

std::optional<std::array<std::uint8_t, 64>> read_der_ecdsa_signature(ByteSpan der) {
  ByteSpan in = der;
  auto sequence = der_take(in, 0x30);
  if (!sequence || !in.empty()) return std::nullopt;
  auto r_body = der_take(*sequence, 0x02);
  if (!r_body) return std::nullopt;
  auto s_body = der_take(*sequence, 0x02);
  if (!s_body || !sequence->empty()) return std::nullopt;
  const auto r = der_integer(*r_body);
  const auto s = der_integer(*s_body);
  if (!r || !s || !scalar_in_range(*r) || !scalar_in_range(*s)) return std::nullopt;
  std::array<std::uint8_t, 64> out{};
  std::copy(r->begin(), r->end(), out.begin());
  std::copy(s->begin(), s->end(), out.begin() + 32);
  return out;
}

std::optional<Bytes> dearmor_sshsig(std::string_view text) {
  std::string joined;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    line = trim(line);
    if (line.empty() || line.starts_with("-----")) continue;
    joined += line;
  }
  return codec::base64_decode_strict(joined);
}

bool p256_point_valid(ByteSpan point) {
  EvpKey key;
  return load_point(point, key);
}

bool p256_verify(ByteSpan point, ByteSpan message, const std::array<std::uint8_t, 32>& r,
                 const std::array<std::uint8_t, 32>& s) {
  if (!scalar_in_range(r) || !scalar_in_range(s)) return false;
  EvpKey key;
  if (!load_point(point, key)) return false;
  const Bytes der = der_signature(r, s);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return false;
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key.key) == 1 &&
                  EVP_DigestVerify(ctx, der.data(), der.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// ---- Verification --------------------------------------------------------------------------------

bool verify_release_signature(const ReleaseSignature& signature, std::string_view message,
                              const ReleaseKeys& keys) {
  if (signature.format == "sshsig") return verify_sshsig(signature.signature, message, keys);
  if (signature.format == "se-p256") return verify_se_p256(signature.signature, message, keys);
  return false;
}

bool verify_release_proof_text(std::string_view text, std::string_view platform,
                               std::string_view hash_hex, const ReleaseKeys& keys,
                               std::string_view running_version) {
  const auto proof = read_release_proof(text);
  if (!proof) return false;
  const auto offered = parse_release_version(proof->version);
  const auto running = parse_release_version(running_version);
  if (!offered || !running || !(*offered > *running)) return false;
  const std::string message = build_release_message(platform, proof->version, hash_hex);
  if (proof->signatures.empty()) return false;
  return std::any_of(proof->signatures.begin(), proof->signatures.end(),
                     [&](const ReleaseSignature& s) {
                       return verify_release_signature(s, message, keys);
                     });
}

std::string release_manifest_path(const std::string& staged_path) {
  const auto slash = staged_path.rfind('/');
  const auto dot = staged_path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
      dot == (slash == std::string::npos ? 0 : slash + 1)) {
    return staged_path + ".release.json";
  }
  return staged_path.substr(0, dot) + ".release.json";
}

bool verify_release_manifest(const std::string& staged_path, std::string_view platform,
                             std::string_view hash_hex, const ReleaseKeys& keys) {
  std::ifstream file(release_manifest_path(staged_path), std::ios::binary);
  if (!file) return false;
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) return false;
  return verify_release_proof_text(text.str(), platform, hash_hex, keys, kAppVersion);
}

}  // namespace vk::update
