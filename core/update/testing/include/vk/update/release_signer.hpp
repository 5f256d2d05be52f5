// Test signer of release signatures: a software P-256 key that signs the release message as a
// security key would (the SSHSIG form with the sk-ecdsa key type) and as a Secure Enclave key
// would (plain DER ECDSA), with the key lines the program's key blocks take. Header-only, OpenSSL.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vk/codec/base64.hpp"
#include "vk/crypto/crypto.hpp"

namespace vk::update::testing {

using Bytes = std::vector<std::uint8_t>;

// Big-endian, as SSH encodes lengths: 7 becomes 00 00 00 07.
inline void put_u32(Bytes& out, std::uint32_t n) {
  out.push_back(static_cast<std::uint8_t>(n >> 24));
  out.push_back(static_cast<std::uint8_t>(n >> 16));
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
}
inline void put_string(Bytes& out, const Bytes& bytes) {
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}
inline void put_string(Bytes& out, std::string_view text) {
  put_string(out, Bytes(text.begin(), text.end()));
}
// Gives the content of an SSH mpint without its length. Leading zeros go, and a zero byte is put
// back when the top bit is set, since the number would otherwise read as negative: 00 00 80 ..
// becomes 00 80 .., while 00 00 7f .. becomes 7f ... An all-zero input gives no bytes.
inline Bytes mpint(const std::array<std::uint8_t, 32>& v) {
  std::size_t start = 0;
  while (start < 32 && v[start] == 0) ++start;
  Bytes out;
  if (start < 32 && (v[start] & 0x80)) out.push_back(0);
  out.insert(out.end(), v.begin() + static_cast<std::ptrdiff_t>(start), v.end());
  return out;
}

// What a test may vary in an SSHSIG.
struct SshSigOptions {
  std::string namespace_ = "vornakite-release";
  std::string hash_algorithm = "sha256";
  std::string application = "ssh:vornakite-release";
  std::string blob_application;  // empty: the same as application
  // Bit 0 is the user-presence flag of a security key. The byte goes both into the signed data
  // and, in clear, into the signature blob.
  std::uint8_t flags = 0x01;
  std::array<std::uint8_t, 4> counter{0, 0, 0, 7};
  bool trailing_byte = false;
};

// Each object generates its own key, so two signers never stand for the same one unless the object
// is shared. It owns that key and frees it on destruction, which is why copying is deleted: a copy
// would free it twice.
class ReleaseSigner {
 public:
  ReleaseSigner() {
    key_ = EVP_EC_gen("P-256");
    if (key_ == nullptr) throw std::runtime_error("P-256 key generation failed");
  }
  ~ReleaseSigner() { EVP_PKEY_free(key_); }
  ReleaseSigner(const ReleaseSigner&) = delete;
  ReleaseSigner& operator=(const ReleaseSigner&) = delete;

  [[nodiscard]] Bytes point() const {
    std::size_t size = 0;
    // The first call has no buffer and only reports the length, so that the second can fill a
    // vector of the right size. For an uncompressed P-256 point that is 65 bytes: 04, then X and
    // Y.
    EVP_PKEY_get_octet_string_param(key_, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &size);
    Bytes out(size);
    EVP_PKEY_get_octet_string_param(key_, OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(), &size);
    return out;
  }
  [[nodiscard]] std::string point_hex() const {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (auto b : point()) {
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
    return out;
  }
  // The order of the four strings is fixed by the key type: type name, curve, point, application.
  // The public key line and the SSHSIG blob both embed this result, so a change here alters both.
  [[nodiscard]] Bytes key_blob(std::string_view application) const {
    Bytes blob;
    put_string(blob, std::string_view("sk-ecdsa-sha2-nistp256@openssh.com"));
    put_string(blob, std::string_view("nistp256"));
    put_string(blob, point());
    put_string(blob, application);
    return blob;
  }
  // One OpenSSH public key line of the security key.
  [[nodiscard]] std::string hardware_key_line(std::string_view application =
                                                  "ssh:vornakite-release") const {
    return "sk-ecdsa-sha2-nistp256@openssh.com " + codec::base64_encode(key_blob(application)) +
           " release@vornakite";
  }

  // DER ECDSA-SHA256 over `data`.
  [[nodiscard]] Bytes sign_der(const Bytes& data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t size = 0;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_);
    // Without a buffer this reports the largest possible length. A DER signature is often shorter,
    // since its integers vary in size, so the second call updates the size and the resize below
    // cuts the unused tail.
    EVP_DigestSign(ctx, nullptr, &size, data.data(), data.size());
    Bytes out(size);
    EVP_DigestSign(ctx, out.data(), &size, data.data(), data.size());
    out.resize(size);
    EVP_MD_CTX_free(ctx);
    return out;
  }
  // Turns a DER signature, as sign_der makes it, into the two fixed-width halves from which the
  // SSH form is built.
  static std::pair<std::array<std::uint8_t, 32>, std::array<std::uint8_t, 32>> split_der(
      const Bytes& der) {
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    std::array<std::uint8_t, 32> r{};
    std::array<std::uint8_t, 32> s{};
    // Padding to 32 bytes keeps short values aligned to the right. The numbers still belong to
    // sig, so they are copied out before it is freed.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), r.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), s.data(), 32);
    ECDSA_SIG_free(sig);
    return {r, s};
  }

  // "se-p256": Base64 of the DER signature over the message.
  [[nodiscard]] std::string se_p256(std::string_view message) const {
    return codec::base64_encode(sign_der(Bytes(message.begin(), message.end())));
  }

  // The SSHSIG blob over the message.
  [[nodiscard]] Bytes sshsig_blob(std::string_view message, const SshSigOptions& o = {}) const {
    const auto& blob_app = o.blob_application.empty() ? o.application : o.blob_application;
    Bytes hash;
    // Any name but "sha512" is hashed with SHA-256, yet the name is written as given. With
    // "sha384" a test thus gets a blob that is well formed apart from its algorithm name.
    if (o.hash_algorithm == "sha512") {
      const auto h = crypto::sha512(crypto::as_bytes(message));
      hash.assign(h.begin(), h.end());
    } else {
      const auto h = crypto::sha256(crypto::as_bytes(message));
      hash.assign(h.begin(), h.end());
    }
    // This is what SSHSIG has signed, not what is sent: it holds the message hash and no version
    // number, while the outer blob has a version and no hash.
    Bytes signed_data{'S', 'S', 'H', 'S', 'I', 'G'};
    put_string(signed_data, o.namespace_);
    put_string(signed_data, std::string_view());
    put_string(signed_data, o.hash_algorithm);
    put_string(signed_data, hash);
    Bytes presented;
    // A security key signs the application hash, flags, counter and data hash: 32 + 1 + 4 + 32 =
    // 69 bytes. It uses `application` even when the blob names another, which is how a test makes
    // the two disagree.
    const auto app_hash = crypto::sha256(crypto::as_bytes(o.application));
    presented.insert(presented.end(), app_hash.begin(), app_hash.end());
    presented.push_back(o.flags);
    presented.insert(presented.end(), o.counter.begin(), o.counter.end());
    const auto data_hash = crypto::sha256(signed_data);
    presented.insert(presented.end(), data_hash.begin(), data_hash.end());
    const auto [r, s] = split_der(sign_der(presented));
    Bytes ecdsa;
    put_string(ecdsa, mpint(r));
    put_string(ecdsa, mpint(s));
    Bytes sk;
    put_string(sk, std::string_view("sk-ecdsa-sha2-nistp256@openssh.com"));
    put_string(sk, ecdsa);
    // Flags and counter stand outside the inner signature string, because a verifier needs them to
    // rebuild the 69 signed bytes.
    sk.push_back(o.flags);
    sk.insert(sk.end(), o.counter.begin(), o.counter.end());
    Bytes out{'S', 'S', 'H', 'S', 'I', 'G'};
    put_u32(out, 1);
    put_string(out, key_blob(blob_app));
    put_string(out, o.namespace_);
    put_string(out, std::string_view());
    put_string(out, o.hash_algorithm);
    put_string(out, sk);
    if (o.trailing_byte) out.push_back(0);
    return out;
  }

  // Armoured as ssh-keygen writes it: 70-character lines between the marker lines.
  static std::string armor(const Bytes& blob, std::string_view eol = "\n") {
    const std::string body = codec::base64_encode(blob);
    std::string out = "-----BEGIN SSH SIGNATURE-----";
    out += eol;
    // substr shortens the last line by itself: 150 characters give lines of 70, 70 and 10, and a
    // body of exactly 140 gives no blank third line.
    for (std::size_t at = 0; at < body.size(); at += 70) {
      out += body.substr(at, 70);
      out += eol;
    }
    out += "-----END SSH SIGNATURE-----";
    out += eol;
    return out;
  }

  [[nodiscard]] std::string sshsig(std::string_view message, const SshSigOptions& o = {}) const {
    return armor(sshsig_blob(message, o));
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

}  // namespace vk::update::testing
