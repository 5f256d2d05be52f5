#include <argon2.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "vk/crypto/crypto.hpp"
#include "vk/test/temp_dir.hpp"

namespace vk::crypto {
namespace {

using vk::test::from_hex;
using vk::test::to_hex;

Bytes bytes_of(const SecretBuffer& b) { return Bytes(b.bytes().begin(), b.bytes().end()); }

// OpenSSL's own HKDF as an independent oracle for the SHA-512 variant.
Bytes openssl_hkdf(const char* digest, ByteView ikm, ByteView salt, ByteView info, std::size_t len) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  OSSL_PARAM params[5];
  int i = 0;
  params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0);
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size());
  if (!salt.empty())
    params[i++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size());
  params[i] = OSSL_PARAM_construct_end();
  Bytes out(len);
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

TEST(HkdfTest, Rfc5869Sha256Case1) {
  auto okm = hkdf_sha256(Bytes(22, 0x0b), from_hex("000102030405060708090a0b0c"), from_hex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(to_hex(bytes_of(*okm)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(HkdfTest, Sha512MatchesOpenSsl) {
  const Bytes ikm = from_hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  const Bytes salt = from_hex("000102030405060708090a0b0c");
  const Bytes info = from_hex("f0f1f2f3f4f5f6f7f8f9");
  auto key = hkdf_sha512_32(ikm, ByteView(salt), info);
  ASSERT_TRUE(key);
  EXPECT_EQ(bytes_of(*key), openssl_hkdf("SHA512", ikm, salt, info, 32));
  auto long_key = hkdf_sha512(ikm, salt, info, 100);
  ASSERT_TRUE(long_key);
  EXPECT_EQ(bytes_of(*long_key), openssl_hkdf("SHA512", ikm, salt, info, 100));
}

TEST(HkdfTest, EmptySaltCountsAsAbsent) {
  const Bytes ikm(40, 0x42);
  auto none = hkdf_sha512_32(ikm, std::nullopt, as_bytes("label"));
  auto empty = hkdf_sha512_32(ikm, ByteView{}, as_bytes("label"));
  auto zeros = hkdf_sha512_32(ikm, ByteView(Bytes(64, 0)), as_bytes("label"));
  ASSERT_TRUE(none && empty && zeros);
  EXPECT_EQ(bytes_of(*none), bytes_of(*empty));
  EXPECT_EQ(bytes_of(*none), bytes_of(*zeros));
  EXPECT_EQ(bytes_of(*none), openssl_hkdf("SHA512", ikm, {}, as_bytes("label"), 32));
}

TEST(HkdfTest, ExpandIsFirstBlockOfHmac) {
  const Bytes prk(64, 0x11);
  auto key = hkdf_sha512_expand_32(prk, as_bytes("info"));
  ASSERT_TRUE(key);
  Bytes block = {'i', 'n', 'f', 'o', 0x01};
  auto mac = hmac_sha512(prk, block);
  EXPECT_EQ(bytes_of(*key), Bytes(mac.begin(), mac.begin() + 32));
}

// Every mode of the official BLAKE3 vector file, extended outputs included.
TEST(Blake3Test, OfficialVectors) {
  std::ifstream in(vk::test::source_dir() / "tests/vectors/blake3-test-vectors.json");
  ASSERT_TRUE(in);
  const auto doc = nlohmann::json::parse(in);
  const std::string key = doc["key"];
  const std::string context = doc["context_string"];
  for (const auto& c : doc["cases"]) {
    const std::size_t len = c["input_len"];
    Bytes input(len);
    for (std::size_t i = 0; i < len; ++i) input[i] = static_cast<std::uint8_t>(i % 251);
    const std::string hash = c["hash"], keyed = c["keyed_hash"], derive = c["derive_key"];
    SCOPED_TRACE(len);
    EXPECT_EQ(to_hex(blake3_hash_xof(input, hash.size() / 2)), hash);
    auto short_hash = blake3_hash(input);
    EXPECT_EQ(to_hex(Bytes(short_hash.begin(), short_hash.end())), hash.substr(0, 64));
    auto k = blake3_keyed_hash_xof(as_bytes(key), input, keyed.size() / 2);
    ASSERT_TRUE(k);
    EXPECT_EQ(to_hex(*k), keyed);
    EXPECT_EQ(to_hex(blake3_derive_key_xof(context, input, derive.size() / 2)), derive);
    auto derived = blake3_derive_key(input, context);
    ASSERT_TRUE(derived);
    EXPECT_EQ(to_hex(bytes_of(*derived)), derive.substr(0, 64));
    // Incremental feeding in odd pieces gives the same digest.
    Blake3Hasher h;
    for (std::size_t at = 0; at < len; at += 1000) h.update(ByteView(input).subspan(at, std::min<std::size_t>(1000, len - at)));
    EXPECT_EQ(to_hex(h.finalize_xof(hash.size() / 2)), hash);
  }
  EXPECT_FALSE(blake3_keyed_hash(Bytes(31), {}));
}

TEST(Argon2Test, LibraryMatchesRfc9106Vector) {
  // The RFC vector uses a secret and associated data, which the wrapper never passes; it checks
  // libargon2, the oracle our own engine is compared with (argon2id_test.cpp). The wrapper itself
  // is checked against the argon2 tool below.
  Bytes pwd(32, 0x01), salt(16, 0x02), secret(8, 0x03), ad(12, 0x04), out(32);
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = 32;
  ctx.pwd = pwd.data();
  ctx.pwdlen = 32;
  ctx.salt = salt.data();
  ctx.saltlen = 16;
  ctx.secret = secret.data();
  ctx.secretlen = 8;
  ctx.ad = ad.data();
  ctx.adlen = 12;
  ctx.t_cost = 3;
  ctx.m_cost = 32;
  ctx.lanes = 4;
  ctx.threads = 4;
  ctx.version = ARGON2_VERSION_13;
  ASSERT_EQ(argon2_ctx(&ctx, Argon2_id), ARGON2_OK);
  EXPECT_EQ(to_hex(out), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

TEST(Argon2Test, WrapperMatchesArgon2Tool) {
  FILE* pipe = popen("printf 'correct horse' | argon2 saltsaltsaltsalt -id -t 3 -k 256 -p 4 -l 32 -r", "r");
  ASSERT_NE(pipe, nullptr);
  char line[256] = {};
  ASSERT_NE(fgets(line, sizeof line, pipe), nullptr);
  pclose(pipe);
  std::string expected(line);
  expected.erase(expected.find_last_not_of(" \n") + 1);
  auto key = argon2id_derive(as_bytes("correct horse"), as_bytes("saltsaltsaltsalt"), {32, 256, 3, 4});
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(to_hex(bytes_of(*key)), expected);
}

TEST(Argon2Test, RefusesShortSaltAndBadParameters) {
  auto short_salt = argon2id_derive(as_bytes("pw"), Bytes(15), {32, 64, 1, 1});
  ASSERT_FALSE(short_salt);
  EXPECT_EQ(short_salt.error().message(), "key derivation failed: salt too short: 15 bytes (minimum 16 per RFC 9106)");
  const Argon2idParams bad[] = {{32, 7, 1, 1}, {32, 16, 1, 4}, {32, 64, 0, 1}, {32, 64, 1, 0}, {3, 64, 1, 1}};
  for (const auto& p : bad) {
    auto r = argon2id_derive(as_bytes("pw"), Bytes(16), p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("key derivation failed: invalid parameters: ", 0), 0u) << r.error().message();
  }
}

TEST(Argon2Test, ValidateBoundsInOrder) {
  struct Case {
    Argon2idParams params;
    std::string text;
  } cases[] = {
      {{32, 0, 1, 1}, "invalid data: argon2 memory_kib out of bounds: 0"},
      {{32, 67108865, 1, 1}, "invalid data: argon2 memory_kib out of bounds: 67108865"},
      {{32, 64, 0, 1}, "invalid data: argon2 iterations out of bounds: 0"},
      {{32, 64, 1025, 1}, "invalid data: argon2 iterations out of bounds: 1025"},
      {{32, 64, 1, 257}, "invalid data: argon2 parallelism out of bounds: 257"},
      {{15, 64, 1, 1}, "invalid data: argon2 output_length out of bounds: 15"},
      {{65, 64, 1, 1}, "invalid data: argon2 output_length out of bounds: 65"},
      // Several fields out of bounds: only the first in order is reported.
      {{65, 0, 0, 0}, "invalid data: argon2 memory_kib out of bounds: 0"},
  };
  for (const auto& c : cases) {
    auto r = validate_argon2_params(c.params);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
  }
  EXPECT_TRUE(validate_argon2_params({16, 67108864, 1024, 256}));
  EXPECT_TRUE(validate_argon2_params({64, 1, 1, 1}));
}

}  // namespace
}  // namespace vk::crypto
