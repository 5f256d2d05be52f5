/*
 * Emulates a FIDO2 security key in software, so that clients can register and sign in without a
 * device. Requests come in through transport functions installed in a libfido2 device, or as raw
 * HID reports read from a descriptor. Both routes lead to Impl::transmit, which runs the command
 * and stores a single answer for the next receive or take_answer to fetch. Keys, PIN counters and
 * test switches share one mutex: the entry points take it, and the command handlers run with it
 * already held. The authenticator must outlive the devices opened from it, as they carry its
 * address.
 */
#include "vk/test/soft_authenticator.hpp"

#include <fido.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace vk::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// ---- CTAP constants -----------------------------------------------------------------------------
constexpr std::uint8_t kCmdInit = 0x06;   // CTAPHID_INIT
constexpr std::uint8_t kCmdCbor = 0x10;   // CTAPHID_CBOR
constexpr std::uint8_t kCmdError = 0x3F;  // CTAPHID_ERROR
constexpr std::uint8_t kHidErrInvalidCmd = 0x01;

constexpr std::uint8_t kMakeCredential = 0x01;
constexpr std::uint8_t kGetAssertion = 0x02;
constexpr std::uint8_t kGetInfo = 0x04;
constexpr std::uint8_t kClientPin = 0x06;

constexpr std::uint8_t kOk = 0x00;
constexpr std::uint8_t kErrInvalidCommand = 0x01;
constexpr std::uint8_t kErrInvalidParameter = 0x02;
constexpr std::uint8_t kErrInvalidCbor = 0x12;
constexpr std::uint8_t kErrMissingParameter = 0x14;
constexpr std::uint8_t kErrUnsupportedAlgorithm = 0x26;
constexpr std::uint8_t kErrOperationDenied = 0x27;
constexpr std::uint8_t kErrNoCredentials = 0x2E;
constexpr std::uint8_t kErrPinInvalid = 0x31;
constexpr std::uint8_t kErrPinBlocked = 0x32;
constexpr std::uint8_t kErrPinAuthInvalid = 0x33;
constexpr std::uint8_t kErrPinAuthBlocked = 0x34;
constexpr std::uint8_t kErrPinNotSet = 0x35;
constexpr std::uint8_t kErrPinRequired = 0x36;
constexpr std::uint8_t kErrExtensionFirst = 0xE0;

// Bits of the flags byte in the authenticator data: user present, user verified, attested
// credential data included, extension data included. The last two must agree with what is really
// appended, or the client parses the bytes wrongly.
constexpr std::uint8_t kFlagUp = 0x01;
constexpr std::uint8_t kFlagUv = 0x04;
constexpr std::uint8_t kFlagAt = 0x40;
constexpr std::uint8_t kFlagEd = 0x80;

constexpr std::array<std::uint8_t, 16> kDefaultAaguid = {0x56, 0x4b, 0x2d, 0x73, 0x6f, 0x66, 0x74, 0x2d,
                                                  0x61, 0x75, 0x74, 0x68, 0x2d, 0x74, 0x73, 0x74};

// ---- CBOR: the subset CTAP2 uses (definite lengths, no tags, no floats) ------------------------
struct Item {
  enum class Type { Uint, Nint, Bytes, Text, Array, Map, Simple };
  Type type = Type::Simple;
  std::uint64_t value = 0;  // Uint; Nint as -1 - value; Simple: 20 false, 21 true, 22 null
  Bytes bytes;
  std::string text;
  std::vector<Item> items;
  std::vector<std::pair<Item, Item>> entries;

  // CBOR stores a negative number n as -1 - n, so -7 is a Nint with value 6.
  [[nodiscard]] bool is_int(std::int64_t v) const {
    if (v >= 0) return type == Type::Uint && value == static_cast<std::uint64_t>(v);
    return type == Type::Nint && value == static_cast<std::uint64_t>(-1 - v);
  }
  // The bounds keep the casts and the subtraction within the signed range. Other types and larger
  // numbers give nullopt.
  [[nodiscard]] std::optional<std::int64_t> as_int() const {
    if (type == Type::Uint && value <= INT64_MAX) return static_cast<std::int64_t>(value);
    if (type == Type::Nint && value < INT64_MAX) return -1 - static_cast<std::int64_t>(value);
    return std::nullopt;
  }
  // On anything but a map, entries is empty and the result is null, so callers can look up a key
  // without checking the type first. The pointer refers into this item and lasts only as long as
  // it does.
  [[nodiscard]] const Item* at(std::int64_t key) const {
    for (const auto& [k, v] : entries) {
      if (k.is_int(key)) return &v;
    }
    return nullptr;
  }
  [[nodiscard]] const Item* at(std::string_view key) const {
    for (const auto& [k, v] : entries) {
      if (k.type == Type::Text && k.text == key) return &v;
    }
    return nullptr;
  }
};

// Decodes one CBOR value by recursive descent over bytes it only borrows. Any malformed or
// unsupported part makes the whole decode fail, so callers never see a half-filled item.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
  std::optional<Item> read_all() {
    auto item = read(0);
    // Bytes left over after the first value make the request invalid.
    if (!item || pos_ != data_.size()) return std::nullopt;
    return item;
  }

 private:
  // Turns the low five bits of the initial byte into a number. Values below 24 are the number
  // itself; 24 to 27 announce 1, 2, 4 or 8 big-endian bytes. For 19 04 b0 the info is 25, two
  // bytes follow and the result is 1200. The codes 28 to 31, which include indefinite lengths,
  // fail.
  std::optional<std::uint64_t> head_value(std::uint8_t info) {
    if (info < 24) return info;
    const int len = info == 24 ? 1 : info == 25 ? 2 : info == 26 ? 4 : info == 27 ? 8 : 0;
    if (len == 0 || pos_ + len > data_.size()) return std::nullopt;
    std::uint64_t v = 0;
    for (int i = 0; i < len; ++i) v = v << 8 | data_[pos_++];
    return v;
  }
  std::optional<Item> read(int depth) {
    // The outermost value has depth 0, so nine nested levels are accepted. The limit keeps nested
    // input from exhausting the stack.
    if (depth > 8 || pos_ >= data_.size()) return std::nullopt;
    const std::uint8_t initial = data_[pos_++];
    const int major = initial >> 5;
    auto v = head_value(initial & 0x1f);
    if (!v) return std::nullopt;
    Item item;
    switch (major) {
      case 0:
        item.type = Item::Type::Uint;
        item.value = *v;
        return item;
      case 1:
        item.type = Item::Type::Nint;
        item.value = *v;
        return item;
      case 2:
      case 3: {
        // Compares against the bytes that remain instead of adding the length to pos_, since a
        // huge length could wrap the sum around.
        if (*v > data_.size() - pos_) return std::nullopt;
        const auto* p = data_.data() + pos_;
        pos_ += *v;
        if (major == 2) {
          item.type = Item::Type::Bytes;
          item.bytes.assign(p, p + *v);
        } else {
          item.type = Item::Type::Text;
          item.text.assign(reinterpret_cast<const char*>(p), *v);
        }
        return item;
      }
      case 4:
        item.type = Item::Type::Array;
        // Each element takes at least one byte, so a count above the input size cannot be honest.
        // Smaller wrong counts end at the first read that runs out of data.
        if (*v > data_.size()) return std::nullopt;
        for (std::uint64_t i = 0; i < *v; ++i) {
          auto e = read(depth + 1);
          if (!e) return std::nullopt;
          item.items.push_back(std::move(*e));
        }
        return item;
      case 5:
        item.type = Item::Type::Map;
        if (*v > data_.size()) return std::nullopt;
        for (std::uint64_t i = 0; i < *v; ++i) {
          auto k = read(depth + 1);
          if (!k) return std::nullopt;
          auto e = read(depth + 1);
          if (!e) return std::nullopt;
          item.entries.emplace_back(std::move(*k), std::move(*e));
        }
        return item;
      case 7:
        if (*v < 20 || *v > 22) return std::nullopt;
        item.type = Item::Type::Simple;
        item.value = *v;
        return item;
      default:
        return std::nullopt;
    }
  }

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// Builds CBOR by appending to out, and each call returns the writer so that keys and values can be
// chained. Nothing checks the counts: the number given to map or array must equal the entries
// written after it.
class Writer {
 public:
  // Picks the shortest head that holds the number, as CTAP2's canonical form demands: 5 takes one
  // byte, 200 two and 1200 three (for major type 0, 19 04 b0). The longest form carries 32 bits,
  // so v must stay below 2^32.
  Writer& head(int major, std::uint64_t v) {
    const auto m = static_cast<std::uint8_t>(major << 5);
    if (v < 24) {
      out.push_back(m | static_cast<std::uint8_t>(v));
    } else if (v <= 0xff) {
      out.insert(out.end(), {static_cast<std::uint8_t>(m | 24), static_cast<std::uint8_t>(v)});
    } else if (v <= 0xffff) {
      out.insert(out.end(), {static_cast<std::uint8_t>(m | 25), static_cast<std::uint8_t>(v >> 8),
                             static_cast<std::uint8_t>(v)});
    } else {
      out.push_back(m | 26);
      for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    return *this;
  }
  // For -7 this writes major type 1 with the value 6, the single byte 0x26.
  Writer& integer(std::int64_t v) {
    return v >= 0 ? head(0, static_cast<std::uint64_t>(v))
                  : head(1, static_cast<std::uint64_t>(-1 - v));
  }
  Writer& bytes(std::span<const std::uint8_t> b) {
    head(2, b.size());
    out.insert(out.end(), b.begin(), b.end());
    return *this;
  }
  Writer& text(std::string_view t) {
    head(3, t.size());
    out.insert(out.end(), t.begin(), t.end());
    return *this;
  }
  Writer& array(std::size_t n) { return head(4, n); }
  Writer& map(std::size_t n) { return head(5, n); }
  Writer& boolean(bool b) {
    // Major type 7 with the value 21 for true and 20 for false, the same numbers Item stores.
    out.push_back(b ? 0xf5 : 0xf4);
    return *this;
  }
  Bytes out;
};

// ---- OpenSSL helpers
// ------------------------------------------------------------------------------
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey generate_p256() {
  return Pkey(EVP_EC_gen("P-256"));
}

std::array<std::uint8_t, 32> coordinate(const EVP_PKEY* key, const char* name) {
  std::array<std::uint8_t, 32> out{};
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) == 1) {
    // Padding keeps leading zero bytes, because COSE wants P-256 coordinates at their full 32
    // bytes. If the parameter cannot be read, the result stays all zero.
    BN_bn2binpad(bn, out.data(), static_cast<int>(out.size()));
    BN_free(bn);
  }
  return out;
}

// Makes a public key from the uncompressed point form: the byte 0x04, then x, then y, 65 bytes in
// total. Returns null for coordinates of another length and for input OpenSSL refuses, such as a
// point that is not on the curve.
Pkey public_from_xy(std::span<const std::uint8_t> x, std::span<const std::uint8_t> y) {
  if (x.size() != 32 || y.size() != 32) return nullptr;
  std::array<std::uint8_t, 65> point{};
  point[0] = 0x04;
  std::copy(x.begin(), x.end(), point.begin() + 1);
  std::copy(y.begin(), y.end(), point.begin() + 33);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  // OpenSSL's other name for the P-256 curve.
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1 ||
      EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    key = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return Pkey(key);
}

// Returns the raw x coordinate of the shared point. PIN protocol 1 uses its SHA-256 as the shared
// key, and the callers do that hashing.
std::optional<Bytes> ecdh_x(EVP_PKEY* own, EVP_PKEY* peer) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
  Bytes out(32);
  std::size_t len = out.size();
  const bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
                  EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
                  EVP_PKEY_derive(ctx, out.data(), &len) == 1 && len == 32;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

// The first EVP_DigestSign call only asks for the largest possible size, the second one signs. The
// result is a DER signature, or empty when signing fails.
Bytes ecdsa_sign(EVP_PKEY* key, std::span<const std::uint8_t> message) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t len = 0;
  Bytes sig;
  if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestSign(ctx, nullptr, &len, message.data(), message.size()) == 1) {
    sig.resize(len);
    if (EVP_DigestSign(ctx, sig.data(), &len, message.data(), message.size()) == 1) {
      // DER signatures vary in length and are often shorter than the announced maximum, so the
      // unused tail is cut off.
      sig.resize(len);
    } else {
      sig.clear();
    }
  }
  EVP_MD_CTX_free(ctx);
  return sig;
}

Bytes sha256(std::span<const std::uint8_t> data) {
  Bytes out(32);
  SHA256(data.data(), data.size(), out.data());
  return out;
}

Bytes hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Bytes out(32);
  unsigned int len = 32;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
       &len);
  return out;
}

// PIN protocol 1: AES-256-CBC with a zero IV and no padding.
std::optional<Bytes> aes_cbc(std::span<const std::uint8_t> key, std::span<const std::uint8_t> in,
                             bool encrypt) {
  // Without padding the cipher accepts whole blocks only, and the output is as long as the input.
  if (key.size() != 32 || in.empty() || in.size() % 16 != 0) return std::nullopt;
  const std::array<std::uint8_t, 16> iv{};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 16);
  int len = 0;
  int tail = 0;
  const bool ok =
      EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) ==
          1 &&
      EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
      EVP_CipherUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size())) == 1 &&
      EVP_CipherFinal_ex(ctx, out.data() + len, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  out.resize(static_cast<std::size_t>(len + tail));
  return out;
}

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  RAND_bytes(out.data(), static_cast<int>(n));
  return out;
}

// Compares the first n bytes in constant time and is false when either side is shorter than n.
// Longer inputs pass on their prefix, so a caller that needs an exact length has to check it
// separately.
bool equal_prefix(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::size_t n) {
  return a.size() >= n && b.size() >= n && CRYPTO_memcmp(a.data(), b.data(), n) == 0;
}

// The keys go out as 1, 3, -1, -2, -3, which is the canonical CTAP2 order by encoded byte (01, 03,
// 20, 21, 22). Keep that order when changing the map.
void cose_key(Writer& w, EVP_PKEY* key, std::int64_t alg) {
  const auto x = coordinate(key, OSSL_PKEY_PARAM_EC_PUB_X);
  const auto y = coordinate(key, OSSL_PKEY_PARAM_EC_PUB_Y);
  w.map(5);
  w.integer(1).integer(2);    // kty: EC2
  w.integer(3).integer(alg);  // alg
  w.integer(-1).integer(1);   // crv: P-256
  w.integer(-2).bytes(x);
  w.integer(-3).bytes(y);
}

// Accepts null, so the result of at() can be passed in directly. Anything but a complete EC2 key
// on P-256 gives null; the algorithm entry is not looked at.
Pkey read_cose_key(const Item* item) {
  if (item == nullptr || item->type != Item::Type::Map) return nullptr;
  const Item* kty = item->at(1);
  const Item* crv = item->at(-1);
  const Item* x = item->at(-2);
  const Item* y = item->at(-3);
  if (kty == nullptr || !kty->is_int(2) || crv == nullptr || !crv->is_int(1) || x == nullptr ||
      y == nullptr || x->type != Item::Type::Bytes || y->type != Item::Type::Bytes) {
    return nullptr;
  }
  return public_from_xy(x->bytes, y->bytes);
}

void append_u32(Bytes& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// What the key remembers for one registration. There are two secrets for hmac-secret, one used
// with user verification and one without, so the same salt yields different outputs depending on
// whether a PIN was used.
struct Credential {
  Pkey key;
  Bytes rp_id_hash;
  Bytes cred_random_uv;
  Bytes cred_random_no_uv;
  bool hmac_secret = false;
};

}  // namespace

struct SoftAuthenticator::Impl {
  Options options;
  mutable std::mutex mutex;
  std::optional<Bytes> pin_hash;  // LEFT(SHA-256(PIN), 16)
  int retries = 8;
  // At three, get_pin_token refuses even the right PIN, and from then on only set_pin clears the
  // count.
  int consecutive_mismatches = 0;
  bool touch_denied = false;
  int touches = 0;
  // Stored as soon as the request's fields have been checked, so it also shows a relying party
  // whose request was refused later on.
  std::optional<std::string> last_rp_id;
  bool last_pin_auth = false;
  Pkey key_agreement = generate_p256();
  Bytes pin_token = random_bytes(32);
  std::uint32_t sign_count = 0;
  std::array<std::uint8_t, 16> aaguid = kDefaultAaguid;
  bool never_answers = false;
  bool awaiting_touch = false;  // a request that needs the user is pending on a silent key
  std::map<Bytes, Credential> credentials;

  // A mailbox for one answer. An empty pending means there is none, which is unambiguous because
  // each CBOR answer holds at least its status byte.
  std::uint8_t pending_cmd = 0;
  Bytes pending;

  // One CTAPHID message in, its answer stored for the next receive.
  void transmit(std::uint8_t cmd, std::span<const std::uint8_t> data) {
    std::lock_guard lock(mutex);
    // An answer normally carries the command byte of its request; only the error frame below
    // replaces it. Clearing pending drops an answer nobody fetched.
    pending_cmd = cmd;
    pending.clear();
    awaiting_touch = false;
    if (cmd == kCmdInit) {
      // A nonce of another length gets no answer. With the right one the answer is 17 bytes: 8 of
      // nonce, 4 of channel, 4 of versions and 1 of capabilities.
      if (data.size() != 8) return;
      pending.assign(data.begin(), data.end());                 // nonce
      pending.insert(pending.end(), {0x00, 0x00, 0x00, 0x01});  // channel id
      pending.insert(pending.end(), {2, 1, 0, 0});              // protocol, version
      pending.push_back(options.ctap1_only ? 0x00 : 0x0c);      // CBOR, no MSG
      return;
    }
    if (cmd == kCmdCbor) {
      if (options.ctap1_only) {
        // A U2F-only key knows no CBOR command: it answers with an error frame, which the
        // client's HID reader does not take as the CBOR answer it waits for.
        pending_cmd = kCmdError;
        pending = {kHidErrInvalidCmd};
        return;
      }
      if (data.empty()) {
        pending = {kErrInvalidCommand};
        return;
      }
      // Only the requests that wait for a touch go unanswered; getInfo and PIN requests answer.
      awaiting_touch = never_answers && (data[0] == 0x01 || data[0] == 0x02);
      // The request is left undecoded, so it creates nothing, counts no touch and does not move
      // the signature counter.
      if (awaiting_touch) return;
      pending = handle_cbor(data[0], data.subspan(1));
    }
  }

  // The answer to the last message, unless the key stays silent.
  std::optional<std::pair<std::uint8_t, Bytes>> take_answer() {
    // Passes on the command byte stored with the answer, so error frames go out here as well,
    // whereas receive() demands a match with the command the client waits for.
    std::lock_guard lock(mutex);
    if (awaiting_touch || pending.empty()) return std::nullopt;
    auto answer = std::make_pair(pending_cmd, std::move(pending));
    pending.clear();
    return answer;
  }

  int receive(std::uint8_t cmd, unsigned char* buf, std::size_t count) {
    std::lock_guard lock(mutex);
    // A refused read leaves the answer in place; only a successful one empties the mailbox.
    if (cmd != pending_cmd || pending.empty() || pending.size() > count) return -1;
    std::memcpy(buf, pending.data(), pending.size());
    const int n = static_cast<int>(pending.size());
    pending.clear();
    return n;
  }

  static Bytes status(std::uint8_t code) { return {code}; }
  static Bytes ok(const Writer& w) {
    Bytes out{kOk};
    out.insert(out.end(), w.out.begin(), w.out.end());
    return out;
  }

  // The body is decoded before the command is looked at, so broken CBOR is reported even for an
  // unknown command. Only getInfo may come without a body.
  Bytes handle_cbor(std::uint8_t command, std::span<const std::uint8_t> body) {
    std::optional<Item> request;
    if (!body.empty()) {
      request = Reader(body).read_all();
      if (!request || request->type != Item::Type::Map) return status(kErrInvalidCbor);
    }
    switch (command) {
      case kGetInfo:
        return get_info();
      case kMakeCredential:
        return request ? make_credential(*request) : status(kErrMissingParameter);
      case kGetAssertion:
        return request ? get_assertion(*request) : status(kErrMissingParameter);
      case kClientPin:
        return request ? client_pin(*request) : status(kErrMissingParameter);
      default:
        return status(kErrInvalidCommand);
    }
  }

  Bytes get_info() {
    Writer w;
    w.map(6);
    w.integer(1).array(1).text("FIDO_2_0");
    if (options.hmac_secret) {
      w.integer(2).array(1).text("hmac-secret");
    } else {
      w.integer(2).array(0);
    }
    w.integer(3).bytes(aaguid);
    // clientPin being present but false tells the client that the key supports a PIN and has none
    // yet. The names are in canonical order, shorter ones first.
    w.integer(4).map(4);
    w.text("rk").boolean(false);
    w.text("up").boolean(true);
    w.text("plat").boolean(false);
    w.text("clientPin").boolean(pin_hash.has_value());
    w.integer(5).integer(1200);
    w.integer(6).array(1).integer(1);
    return ok(w);
  }

  // The PIN check of a request: none given, a valid one for protocol 1, or a failure status.
  std::optional<std::uint8_t> check_pin_auth(const Item& request, int auth_key, int protocol_key,
                                             std::span<const std::uint8_t> client_data_hash,
                                             bool& verified) {
    // No PIN parameter and a valid one both return nullopt, so callers must read verified to tell
    // them apart. The parameter numbers are passed in because registration uses 8 and 9, and
    // assertion 6 and 7.
    verified = false;
    const Item* auth = request.at(auth_key);
    last_pin_auth = auth != nullptr;
    if (auth == nullptr) return std::nullopt;
    const Item* protocol = request.at(protocol_key);
    if (protocol == nullptr) return kErrMissingParameter;
    if (!protocol->is_int(1)) return kErrInvalidParameter;
    if (!pin_hash) return kErrPinNotSet;
    if (auth->type != Item::Type::Bytes || auth->bytes.size() != 16) return kErrPinAuthInvalid;
    // The client proves that it holds the PIN token by sending the first 16 bytes of HMAC-SHA-256
    // over the client data hash, keyed with that token.
    const Bytes expected = hmac_sha256(pin_token, client_data_hash);
    if (!equal_prefix(expected, auth->bytes, 16)) return kErrPinAuthInvalid;
    verified = true;
    return std::nullopt;
  }

  // Only granted touches are counted. Handlers call this after their other checks, so a request
  // refused earlier leaves the counter alone.
  bool touch() {
    if (touch_denied) return false;
    ++touches;
    return true;
  }

  // Registers a credential: checks the fields, the algorithm and the PIN, asks for the touch, then
  // creates the key and signs. Neither the credential map nor the signature counter changes before
  // the touch is granted.
  Bytes make_credential(const Item& request) {
    const Item* cdh = request.at(1);
    const Item* rp = request.at(2);
    const Item* user = request.at(3);
    const Item* params = request.at(4);
    if (cdh == nullptr || rp == nullptr || user == nullptr || params == nullptr) {
      return status(kErrMissingParameter);
    }
    const Item* rp_id = rp->at("id");
    const Item* user_id = user->at("id");
    if (cdh->type != Item::Type::Bytes || rp_id == nullptr || rp_id->type != Item::Type::Text ||
        user_id == nullptr || user_id->type != Item::Type::Bytes || user_id->bytes.empty() ||
        user_id->bytes.size() > 64 || params->type != Item::Type::Array) {
      return status(kErrMissingParameter);
    }
    last_rp_id = rp_id->text;
    // The platform lists algorithms by preference, but this key offers ES256 (-7) only, so the
    // position in the list does not matter.
    const bool es256 = std::any_of(params->items.begin(), params->items.end(), [](const Item& p) {
      const Item* alg = p.at("alg");
      const Item* type = p.at("type");
      return alg != nullptr && alg->is_int(-7) && type != nullptr && type->text == "public-key";
    });
    if (!es256) return status(kErrUnsupportedAlgorithm);

    bool uv = false;
    if (auto failure = check_pin_auth(request, 8, 9, cdh->bytes, uv)) return status(*failure);
    // Once a PIN is set, each registration needs it, whatever always_uv says; that option matters
    // for assertions only.
    if (pin_hash && !uv) return status(kErrPinRequired);

    bool want_hmac = false;
    if (const Item* ext = request.at(6)) {
      if (const Item* hs = ext->at("hmac-secret"))
        want_hmac = hs->type == Item::Type::Simple && hs->value == 21;
    }
    // An unsupported extension is no error: the credential is made without it and the answer does
    // not mention it.
    want_hmac = want_hmac && options.hmac_secret;
    if (!touch()) return status(kErrOperationDenied);

    Credential cred;
    cred.key = generate_p256();
    cred.rp_id_hash = sha256(
        std::span(reinterpret_cast<const std::uint8_t*>(rp_id->text.data()), rp_id->text.size()));
    cred.cred_random_uv = random_bytes(32);
    cred.cred_random_no_uv = random_bytes(32);
    cred.hmac_secret = want_hmac;
    const Bytes id = random_bytes(48);

    // Authenticator data is a fixed sequence: 32 bytes of relying party hash, 1 of flags, 4 of
    // counter, 16 of AAGUID, 2 of id length, the 48-byte id and the COSE key. With PIN and
    // hmac-secret the flags are 0x01 + 0x04 + 0x40 + 0x80 = 0xC5.
    Bytes auth_data = cred.rp_id_hash;
    auth_data.push_back(static_cast<std::uint8_t>(kFlagUp | (uv ? kFlagUv : 0) | kFlagAt |
                                                  (want_hmac ? kFlagEd : 0)));
    append_u32(auth_data, ++sign_count);
    auth_data.insert(auth_data.end(), aaguid.begin(), aaguid.end());
    // The id length is big-endian, so 48 becomes 00 30.
    auth_data.push_back(static_cast<std::uint8_t>(id.size() >> 8));
    auth_data.push_back(static_cast<std::uint8_t>(id.size()));
    auth_data.insert(auth_data.end(), id.begin(), id.end());
    Writer key;
    cose_key(key, cred.key.get(), -7);
    auth_data.insert(auth_data.end(), key.out.begin(), key.out.end());
    if (want_hmac) {
      Writer ext;
      ext.map(1).text("hmac-secret").boolean(true);
      auth_data.insert(auth_data.end(), ext.out.begin(), ext.out.end());
    }

    // Self attestation ("packed" without a certificate): signed by the credential's own key.
    Bytes signed_data = auth_data;
    signed_data.insert(signed_data.end(), cdh->bytes.begin(), cdh->bytes.end());
    const Bytes sig = ecdsa_sign(cred.key.get(), signed_data);

    // Moves the credential into the map and leaves cred.key empty, so the signature has to be made
    // first.
    credentials.emplace(id, std::move(cred));
    Writer w;
    w.map(3);
    w.integer(1).text("packed");
    w.integer(2).bytes(auth_data);
    w.integer(3).map(2).text("alg").integer(-7).text("sig").bytes(sig);
    return ok(w);
  }

  // Signs in with a registered credential: checks the PIN, finds a credential from the allow list,
  // computes hmac-secret if asked, then asks for the touch and signs.
  Bytes get_assertion(const Item& request) {
    const Item* rp_id = request.at(1);
    const Item* cdh = request.at(2);
    if (rp_id == nullptr || cdh == nullptr || rp_id->type != Item::Type::Text ||
        cdh->type != Item::Type::Bytes) {
      return status(kErrMissingParameter);
    }
    last_rp_id = rp_id->text;
    bool uv = false;
    if (auto failure = check_pin_auth(request, 6, 7, cdh->bytes, uv)) return status(*failure);
    // Without always_uv, a request that carries no PIN proof still succeeds even if a PIN is set;
    // its answer just lacks the user-verified flag.
    if (options.always_uv && !uv) return status(kErrPinRequired);

    const Bytes rp_hash = sha256(
        std::span(reinterpret_cast<const std::uint8_t*>(rp_id->text.data()), rp_id->text.size()));
    const Item* allow = request.at(3);
    const Credential* cred = nullptr;
    Bytes cred_id;
    // The key keeps no discoverable credentials, so a request without an allow list ends in
    // kErrNoCredentials.
    if (allow != nullptr && allow->type == Item::Type::Array) {
      for (const auto& descriptor : allow->items) {
        const Item* id = descriptor.at("id");
        if (id == nullptr || id->type != Item::Type::Bytes) continue;
        auto it = credentials.find(id->bytes);
        // An id registered for another relying party is passed over as if unknown. The first match
        // in the client's order wins.
        if (it != credentials.end() && it->second.rp_id_hash == rp_hash) {
          cred = &it->second;
          cred_id = id->bytes;
          break;
        }
      }
    }
    if (cred == nullptr) return status(kErrNoCredentials);

    // hmac-secret: the salt arrives encrypted under the ECDH secret of this exchange.
    std::optional<Bytes> extension_output;
    // A credential registered without hmac-secret ignores the extension and still signs.
    if (const Item* ext = request.at(4); ext != nullptr && cred->hmac_secret) {
      if (const Item* hs = ext->at("hmac-secret")) {
        Pkey platform = read_cose_key(hs->at(1));
        const Item* salt_enc = hs->at(2);
        const Item* salt_auth = hs->at(3);
        if (!platform || salt_enc == nullptr || salt_auth == nullptr ||
            salt_enc->type != Item::Type::Bytes || salt_auth->type != Item::Type::Bytes) {
          return status(kErrMissingParameter);
        }
        auto z = ecdh_x(key_agreement.get(), platform.get());
        if (!z) return status(kErrInvalidParameter);
        const Bytes shared = sha256(*z);
        // The salts are authenticated before they are decrypted. equal_prefix alone would accept a
        // longer value, hence the extra test for exactly 16 bytes.
        if (!equal_prefix(hmac_sha256(shared, salt_enc->bytes), salt_auth->bytes, 16) ||
            salt_auth->bytes.size() != 16) {
          return status(kErrExtensionFirst);
        }
        auto salts = aes_cbc(shared, salt_enc->bytes, false);
        // One or two salts of 32 bytes each. Each gives 32 bytes of output, so two salts return 64
        // bytes, again whole blocks for the cipher.
        if (!salts || (salts->size() != 32 && salts->size() != 64)) {
          return status(kErrInvalidParameter);
        }
        const Bytes& cred_random = uv ? cred->cred_random_uv : cred->cred_random_no_uv;
        Bytes output = hmac_sha256(cred_random, std::span(*salts).first(32));
        if (salts->size() == 64) {
          const Bytes second = hmac_sha256(cred_random, std::span(*salts).subspan(32));
          output.insert(output.end(), second.begin(), second.end());
        }
        extension_output = aes_cbc(shared, output, true);
      }
    }
    // Dropping the output also leaves the extension flag unset below, so the answer looks like one
    // from a key that ignored the extension.
    if (options.omit_hmac_output) extension_output.reset();
    if (!touch()) return status(kErrOperationDenied);

    // An assertion carries no AAGUID, id or public key, so without extension data this is 37
    // bytes: 32 of hash, 1 of flags and 4 of counter.
    Bytes auth_data = cred->rp_id_hash;
    auth_data.push_back(
        static_cast<std::uint8_t>(kFlagUp | (uv ? kFlagUv : 0) | (extension_output ? kFlagEd : 0)));
    append_u32(auth_data, ++sign_count);
    if (extension_output) {
      Writer ext;
      ext.map(1).text("hmac-secret").bytes(*extension_output);
      auth_data.insert(auth_data.end(), ext.out.begin(), ext.out.end());
    }
    // The signature covers the authenticator data followed by the client data hash, the same order
    // as at registration.
    Bytes signed_data = auth_data;
    signed_data.insert(signed_data.end(), cdh->bytes.begin(), cdh->bytes.end());
    const Bytes sig = ecdsa_sign(cred->key.get(), signed_data);

    Writer w;
    w.map(3);
    // Names the credential that was used, since the allow list may have held several.
    w.integer(1).map(2).text("id").bytes(cred_id).text("type").text("public-key");
    w.integer(2).bytes(auth_data);
    w.integer(3).bytes(sig);
    return ok(w);
  }

  // Answers the subcommands for the retry count, the key agreement key and the PIN token. Setting
  // or changing a PIN over the protocol is refused; tests call set_pin instead.
  Bytes client_pin(const Item& request) {
    const Item* protocol = request.at(1);
    const Item* sub = request.at(2);
    if (protocol == nullptr || sub == nullptr) return status(kErrMissingParameter);
    if (!protocol->is_int(1)) return status(kErrInvalidParameter);
    // Empty when the subcommand is not an integer. An empty optional equals none of the numbers
    // below, so such a request falls through to the final error.
    const auto subcommand = sub->as_int();
    if (subcommand == 1) {  // getRetries
      Writer w;
      w.map(1).integer(3).integer(retries);
      return ok(w);
    }
    if (subcommand == 2) {  // getKeyAgreement
      Writer w;
      w.map(1).integer(1);
      // -25 is the algorithm number CTAP2 prescribes for the key agreement key.
      cose_key(w, key_agreement.get(), -25);
      return ok(w);
    }
    if (subcommand == 5) return get_pin_token(request);
    return status(kErrInvalidParameter);
  }

  // Exchanges the encrypted PIN hash for the PIN token. Requests with missing or unusable fields
  // return before the retry counter is touched and cost no attempt.
  Bytes get_pin_token(const Item& request) {
    if (!pin_hash) return status(kErrPinNotSet);
    if (retries == 0) return status(kErrPinBlocked);
    if (consecutive_mismatches >= 3) return status(kErrPinAuthBlocked);
    Pkey platform = read_cose_key(request.at(3));
    const Item* hash_enc = request.at(6);
    if (!platform || hash_enc == nullptr || hash_enc->type != Item::Type::Bytes) {
      return status(kErrMissingParameter);
    }
    auto z = ecdh_x(key_agreement.get(), platform.get());
    if (!z) return status(kErrInvalidParameter);
    const Bytes shared = sha256(*z);
    auto hash = aes_cbc(shared, hash_enc->bytes, false);
    // The attempt is charged before the comparison and given back only on success. A hash that
    // does not decrypt to 16 bytes counts as a wrong PIN.
    --retries;
    if (!hash || hash->size() != 16 || !equal_prefix(*hash, *pin_hash, 16)) {
      // A wrong PIN renews the key agreement key, as the standard asks.
      key_agreement = generate_p256();
      // From a full counter, three wrong PINs in a row answer invalid, invalid, auth-blocked and
      // leave 5 retries.
      ++consecutive_mismatches;
      if (retries == 0) return status(kErrPinBlocked);
      if (consecutive_mismatches >= 3) return status(kErrPinAuthBlocked);
      return status(kErrPinInvalid);
    }
    retries = 8;
    consecutive_mismatches = 0;
    auto token_enc = aes_cbc(shared, pin_token, true);
    Writer w;
    // The result can be dereferenced unchecked as far as sizes go: the shared key is 32 bytes and
    // the token two whole blocks.
    w.map(1).integer(2).bytes(*token_enc);
    return ok(w);
  }
};

namespace {

// The handle is whatever io_open returned, so it is null when the path could not be parsed.
SoftAuthenticator::Impl* impl_of(fido_dev_t* dev) {
  return static_cast<SoftAuthenticator::Impl*>(fido_dev_io_handle(dev));
}

// The path carries the address of the Impl as text, which is why it only works within the process
// that made it.
void* io_open(const char* path) {
  void* impl = nullptr;
  if (std::sscanf(path, "soft-authenticator:%p", &impl) != 1) return nullptr;
  return impl;
}
// The SoftAuthenticator owns the Impl, so closing a device frees nothing and the same key can be
// opened again.
void io_close(void*) {}
// Whole messages travel through the transport functions, so reads and writes of single reports are
// not served and fail.
int io_read(void*, unsigned char*, std::size_t, int) {
  return -1;
}
int io_write(void*, const unsigned char*, std::size_t) {
  return -1;
}

int transport_tx(fido_dev_t* dev, std::uint8_t cmd, const unsigned char* buf, std::size_t len) {
  auto* impl = impl_of(dev);
  if (impl == nullptr) return -1;
  impl->transmit(cmd, std::span(buf, len));
  return static_cast<int>(len);
}

int transport_rx(fido_dev_t* dev, std::uint8_t cmd, unsigned char* buf, std::size_t len, int ms) {
  auto* impl = impl_of(dev);
  if (impl == nullptr) return -1;
  bool silent = false;
  {
    // The lock covers only this look at the flag. Sleeping with it held would block the test's
    // setters and getters for the whole timeout.
    std::lock_guard lock(impl->mutex);
    silent = impl->awaiting_touch;
  }
  if (silent) {
    // A key that never answers: the read gives up only when the client's timeout ends (a client
    // without one would wait for ever; an hour stands in for that).
    std::this_thread::sleep_for(ms < 0 ? std::chrono::milliseconds(3'600'000)
                                       : std::chrono::milliseconds(ms));
    return -1;
  }
  return impl->receive(cmd, buf, len);
}

}  // namespace

SoftAuthenticator::SoftAuthenticator() : SoftAuthenticator(Options{}) {}

SoftAuthenticator::SoftAuthenticator(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  static std::once_flag once;
  // The library is initialised once per process, however many authenticators a test creates and
  // from whichever thread.
  std::call_once(once, [] { fido_init(0); });
}

SoftAuthenticator::~SoftAuthenticator() = default;

// Keeps only the first 16 bytes of the PIN's SHA-256, the form in which the client sends it.
// Resetting both counters also unblocks a key that was locked by wrong PINs. Existing credentials
// stay.
void SoftAuthenticator::set_pin(const std::string& pin) {
  std::lock_guard lock(impl_->mutex);
  Bytes hash = sha256(std::span(reinterpret_cast<const std::uint8_t*>(pin.data()), pin.size()));
  hash.resize(16);
  impl_->pin_hash = hash;
  impl_->retries = 8;
  impl_->consecutive_mismatches = 0;
}

void SoftAuthenticator::set_touch_denied(bool denied) {
  std::lock_guard lock(impl_->mutex);
  impl_->touch_denied = denied;
}

// Handlers increment before they write, so after a call with 41 the next signature reports 42.
void SoftAuthenticator::set_sign_count(std::uint32_t count) {
  std::lock_guard lock(impl_->mutex);
  impl_->sign_count = count;
}

std::uint32_t SoftAuthenticator::sign_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->sign_count;
}

void SoftAuthenticator::set_aaguid(const std::array<std::uint8_t, 16>& aaguid) {
  std::lock_guard lock(impl_->mutex);
  impl_->aaguid = aaguid;
}

std::array<std::uint8_t, 16> SoftAuthenticator::aaguid() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->aaguid;
}

// Takes effect with the next message. A request already left waiting stays silent until another
// message arrives.
void SoftAuthenticator::set_never_answers(bool silent) {
  std::lock_guard lock(impl_->mutex);
  impl_->never_answers = silent;
}

// Returns an open device that the caller must close and free, or null if any step fails. The
// transport functions are installed before the open because opening already exchanges the INIT
// message.
fido_dev* SoftAuthenticator::open_device() {
  fido_dev_t* dev = fido_dev_new();
  if (dev == nullptr) return nullptr;
  const fido_dev_io_t io = {io_open, io_close, io_read, io_write};
  const fido_dev_transport_t transport = {transport_rx, transport_tx};
  char path[64];
  std::snprintf(path, sizeof path, "soft-authenticator:%p", static_cast<void*>(impl_.get()));
  if (fido_dev_set_io_functions(dev, &io) != FIDO_OK ||
      fido_dev_set_transport_functions(dev, &transport) != FIDO_OK ||
      fido_dev_open(dev, path) != FIDO_OK) {
    fido_dev_free(&dev);
    return nullptr;
  }
  return dev;
}

// Plays the device end of a HID link on the calling thread and blocks until a read or write fails
// or the other end closes. Each read must return one whole report, so the descriptor has to
// preserve message boundaries.
void SoftAuthenticator::serve_hid_reports(int fd) {
  constexpr std::size_t kReport = 64;
  constexpr std::size_t kInitData = kReport - 7;
  constexpr std::size_t kContData = kReport - 5;
  // The start report has 7 bytes of header and 57 of data, a continuation 5 and 59. With sequence
  // numbers 0 to 127 a message can hold at most 57 + 128 * 59 = 7609 bytes.
  constexpr std::size_t kMaxMessage = kInitData + 128 * kContData;
  auto read_report = [fd](std::array<std::uint8_t, kReport>& out) {
    std::array<std::uint8_t, kReport + 1> frame{};
    ssize_t n;
    do {
      n = read(fd, frame.data(), frame.size());
    } while (n < 0 && errno == EINTR);
    // A hidraw client puts a report number in front of the 64 bytes; 65 bytes starting with zero
    // are therefore accepted and the first one dropped.
    if (n == static_cast<ssize_t>(kReport + 1) && frame[0] == 0) {
      std::memcpy(out.data(), frame.data() + 1, kReport);
      return true;
    }
    if (n == static_cast<ssize_t>(kReport)) {
      std::memcpy(out.data(), frame.data(), kReport);
      return true;
    }
    return false;
  };
  auto write_report = [fd](const std::array<std::uint8_t, kReport>& report) {
    ssize_t n;
    do {
      n = write(fd, report.data(), report.size());
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(kReport);
  };
  std::array<std::uint8_t, kReport> report{};
  while (read_report(report)) {
    if ((report[4] & 0x80) == 0) continue;  // a continuation without its start
    std::array<std::uint8_t, 4> cid{};
    std::memcpy(cid.data(), report.data(), 4);
    const std::uint8_t cmd = report[4] & 0x7f;
    const std::size_t total = (std::size_t{report[5]} << 8) | report[6];
    if (total > kMaxMessage) continue;
    // The minimum cuts off the padding of a short message. One of 100 bytes takes 57 from here and
    // 43 from the continuation with sequence number 0.
    Bytes message(report.begin() + 7, report.begin() + 7 + std::min(total, kInitData));
    bool complete = true;
    for (std::uint8_t seq = 0; message.size() < total; ++seq) {
      if (!read_report(report)) return;
      // A report from another channel or out of sequence discards the message begun so far, and
      // the report itself is lost with it. The client gets no error frame.
      if (std::memcmp(report.data(), cid.data(), 4) != 0 || report[4] != seq) {
        complete = false;
        break;
      }
      const std::size_t take = std::min(total - message.size(), kContData);
      message.insert(message.end(), report.begin() + 5, report.begin() + 5 + take);
    }
    if (!complete) continue;
    impl_->transmit(cmd, message);
    auto answer = impl_->take_answer();
    // A key that stays silent sends nothing, but the loop goes on, so a later message is still
    // served.
    if (!answer) continue;
    const Bytes& body = answer->second;
    std::array<std::uint8_t, kReport> out{};
    std::memcpy(out.data(), cid.data(), 4);
    // The high bit marks a start report; it was stripped from the request's command above and is
    // put back here.
    out[4] = static_cast<std::uint8_t>(answer->first | 0x80);
    out[5] = static_cast<std::uint8_t>(body.size() >> 8);
    out[6] = static_cast<std::uint8_t>(body.size() & 0xff);
    std::size_t sent = std::min(body.size(), kInitData);
    std::memcpy(out.data() + 7, body.data(), sent);
    if (!write_report(out)) return;
    for (std::uint8_t seq = 0; sent < body.size(); ++seq) {
      // Clears what the previous report left behind, so the last report is padded with zeros.
      out.fill(0);
      std::memcpy(out.data(), cid.data(), 4);
      out[4] = seq;
      const std::size_t take = std::min(body.size() - sent, kContData);
      std::memcpy(out.data() + 5, body.data() + sent, take);
      sent += take;
      if (!write_report(out)) return;
    }
  }
}

int SoftAuthenticator::touches() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->touches;
}

int SoftAuthenticator::pin_retries() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->retries;
}

std::size_t SoftAuthenticator::credential_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->credentials.size();
}

std::optional<std::string> SoftAuthenticator::last_rp_id() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->last_rp_id;
}

// Tells whether the PIN parameter was present, not whether it was valid. Requests refused before
// the PIN check leave the earlier value standing.
bool SoftAuthenticator::last_request_had_pin_auth() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->last_pin_auth;
}

}  // namespace vk::test
