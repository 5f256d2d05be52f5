// The stand-in maker server as the helper and the program meet it: HTTPS through libcurl with
// the test configuration's host mapping and CA, replies checked with libsodium and shares opened
// with the program's own key-share code.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vk/crypto/carrier_keys.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/test/standin_maker.hpp"
#include "vk/test/temp_dir.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using nlohmann::json;

// EVP_EncodeBlock ends its text with a NUL, hence the one extra byte that the resize cuts off
// again: 32 bytes need 4 * 11 = 44 characters, so 45 are reserved and 44 kept.
std::string b64(const Bytes& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// EVP_DecodeBlock counts padding as decoded zero bytes, so its result is a multiple of three and
// has to be trimmed by the number of "=" signs. A 44-character key decodes to 33 and is cut to 32;
// an 88-character signature decodes to 66 and is cut to 64. Malformed text gives an empty vector.
Bytes unb64(const std::string& text) {
  Bytes out(text.size());
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return {};
  std::size_t size = static_cast<std::size_t>(n);
  if (text.ends_with("==")) {
    size -= 2;
  } else if (text.ends_with("=")) {
    size -= 1;
  }
  out.resize(size);
  return out;
}

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  randombytes_buf(out.data(), n);
  return out;
}

Bytes text_bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

// Binding texts of base64 and hex fields (nothing to escape) and decimal numbers.
std::string binding_text(const std::vector<std::string>& quoted,
                         const std::vector<std::pair<std::size_t, std::string>>& numbers = {}) {
  std::vector<std::string> parts;
  for (const auto& q : quoted) parts.push_back("\"" + q + "\"");
  // Each position counts in the list as it stands at that insert, so numbers go in ascending order
  // and none may lie past the end. Two quoted fields with {1, "0"} become ["a",0,"b"], the number
  // standing without quotes.
  for (const auto& [at, number] : numbers) parts.insert(parts.begin() + at, number);
  std::string out = "[";
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "," : "") + parts[i];
  return out + "]";
}

// High nibble first and in lowercase, so 32 bytes always give 64 characters. Fingerprints and
// challenges are compared and signed as this text, which makes the letter case matter.
std::string hex(const std::array<std::uint8_t, 32>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const auto b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// A computer with a P-256 device key, making proofs as the program makes them.
class Device {
 public:
  // A new key is generated for each object, so two Devices have different fingerprints and stand
  // for two computers.
  Device() : key_(EVP_EC_gen("P-256"), EVP_PKEY_free) {
    // An uncompressed P-256 point is 65 bytes: one format byte and two coordinates of 32. The
    // second resize keeps just what OpenSSL reports as written.
    point_.resize(65);
    std::size_t size = 0;
    EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, point_.data(),
                                    point_.size(), &size);
    point_.resize(size);
    // The fingerprint hashes the encoded point itself, not its base64 form. The tests expect the
    // same text back as the binding_id of a reply.
    fingerprint_ = hex(vk::crypto::blake3_hash(point_));
  }
  [[nodiscard]] const std::string& fingerprint() const { return fingerprint_; }

  // The label and the binding text are hashed into the challenge, and the signature covers a fixed
  // prefix plus that challenge. A proof is thereby tied to one kind of call and to the exact field
  // values: any change in either gives another challenge.
  [[nodiscard]] std::string proof(const std::string& label, const std::string& text) const {
    const std::string challenge =
        hex(vk::crypto::blake3_hash(text_bytes("vornakite:" + label + ":" + text)));
    const std::string message = "vornakite-device-binding-v1:" + challenge;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // A DER-encoded P-256 signature varies in length but takes at most 72 bytes, so 80 is enough.
    // The size goes in as the capacity and comes back as the real length.
    Bytes der(80);
    std::size_t size = der.size();
    EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get());
    EVP_DigestSign(ctx.get(), der.data(), &size,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    der.resize(size);
    // The ordered type keeps the fields as written here, where plain json would sort them by name.
    // The result is text, and callers embed it as a JSON string, not as a nested object.
    return nlohmann::ordered_json{{"version", "vornakite_bind_v3"},
                                  {"alg", "ecdsa-p256"},
                                  {"device_pubkey_b64", b64(point_)},
                                  {"challenge", challenge},
                                  {"signature_b64", b64(der)}}
        .dump();
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
  Bytes point_;
  std::string fingerprint_;
};

// When the handshake fails, code holds the libcurl error while status stays 0 and body empty, so a
// test has to look at code before it reads anything into the status.
struct Answer {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

class StandinMakerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A return of 1 means libsodium was initialised already, which is fine here; just a negative
    // value is a failure.
    ASSERT_EQ(sodium_init() >= 0, true);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  }
  void SetUp() override {
    try {
      // Each test gets its own server. A constructor that throws becomes a fatal failure carrying
      // its message, and GoogleTest then skips the test body, so no test runs with a null
      // standin_.
      standin_ = std::make_unique<vk::test::StandinMaker>();
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
  }

  // A POST as the helper sends it: the configured host name in the URL and the certificate
  // check, the connection mapped to the stand-in, no proxy, no redirects followed.
  Answer post(const std::string& path, const std::string& body, int port = 0,
              const std::string& ca = {}) {
    Answer answer;
    CURL* curl = curl_easy_init();
    curl_slist* connect_to = curl_slist_append(nullptr, standin_->connect_to(port).c_str());
    curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
    const std::string url = standin_->api_base_url() + path;
    const std::string ca_file = ca.empty() ? standin_->ca_file().string() : ca;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to);
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
    // An empty proxy string also switches off proxies named in environment variables, which could
    // otherwise take the request away from the local server.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps this pointer without copying the data, so body must outlive the transfer. The
    // explicit size below makes it send the whole string even if it contains a NUL.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    // The unary plus turns the lambda into a plain function pointer, which a variadic call such as
    // curl_easy_setopt needs. Returning anything but the full byte count would make libcurl abort
    // the transfer.
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
          static_cast<std::string*>(out)->append(data, size * n);
          return size * n;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    answer.code = curl_easy_perform(curl);
    // The status has to be read before the cleanup below. The two lists are freed after the
    // transfer because the handle uses them while it runs.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_slist_free_all(connect_to);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return answer;
  }

  // The payload of a signed reply that verifies under the first pinned key.
  json verified(const Answer& answer, const std::string& prefix) {
    EXPECT_EQ(answer.code, CURLE_OK);
    EXPECT_EQ(answer.status, 200) << answer.body;
    // A body that is not JSON makes the parse throw, which GoogleTest reports as a failure of the
    // running test.
    const json reply = json::parse(answer.body);
    const std::string payload = reply.at("signed_payload");
    const Bytes signature = unb64(reply.at("signature_b64"));
    const Bytes key = unb64(standin_->server_public_keys_b64().at(0));
    // The signature covers the prefix and the payload text exactly as received. The payload is
    // therefore carried as a string and parsed only after the check, since writing parsed JSON out
    // again could change its bytes.
    const std::string message = prefix + payload;
    // The verify call below takes no lengths for these two: a detached Ed25519 signature is 64
    // bytes and its public key 32.
    EXPECT_EQ(signature.size(), 64u);
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(crypto_sign_verify_detached(signature.data(),
                                          reinterpret_cast<const unsigned char*>(message.data()),
                                          message.size(), key.data()),
              0);
    return json::parse(payload);
  }

  std::unique_ptr<vk::test::StandinMaker> standin_;
};

TEST_F(StandinMakerTest, WritesTheTestConfigurationWhereTheProgramsLook) {
  // XDG_CONFIG_HOME has to be set for this test, as a path cannot be built from a null getenv
  // result.
  const std::filesystem::path expected =
      std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "vornakite-test" / "net.json";
  EXPECT_EQ(standin_->config_file(), expected);
  std::ifstream in(expected);
  // Read as ordered_json because the order of the keys is compared below; plain json would hand
  // them back sorted.
  const nlohmann::ordered_json config = nlohmann::ordered_json::parse(in);
  std::vector<std::string> keys;
  for (const auto& item : config.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"connect_to", "ca_file", "server_public_keys_b64",
                                            "time_scale", "update_manifest_public_key_b64",
                                            "release_se_keys", "release_hw_keys"}));
  EXPECT_EQ(config["connect_to"][0], standin_->connect_to());
  EXPECT_TRUE(std::filesystem::exists(config["ca_file"].get<std::string>()));
  ASSERT_EQ(config["server_public_keys_b64"].size(), 2u);
  for (const auto& key : config["server_public_keys_b64"]) {
    EXPECT_EQ(unb64(key.get<std::string>()).size(), 32u);
  }
  EXPECT_EQ(config["time_scale"], 1);

  // This rewrites the same file, so it is opened a second time. Just the mapping is expected to
  // move to the other port, with the CA file and the pinned keys left as they were.
  standin_->point_config_at(standin_->untrusted_port());
  std::ifstream again(expected);
  const nlohmann::ordered_json moved = nlohmann::ordered_json::parse(again);
  EXPECT_EQ(moved["connect_to"][0], standin_->connect_to(standin_->untrusted_port()));
  EXPECT_EQ(moved["ca_file"], config["ca_file"]);
  EXPECT_EQ(moved["server_public_keys_b64"], config["server_public_keys_b64"]);
}

// Follows one carrier through its life: enrolled by one device, unlocked on both paths, rebound to
// a second device, then refused to the first. Each stage uses the state the previous one left on
// the server, so their order matters.
TEST_F(StandinMakerTest, SharesOpenWithTheProgramsOwnCode) {
  const Device device;
  const Bytes handle = random_bytes(32);
  // An X25519 key pair: the server is sent the public half, and the secret half stays in the test
  // to open what comes back wrapped.
  Bytes carrier_secret = random_bytes(32);
  Bytes carrier_public(32);
  crypto_scalarmult_base(carrier_public.data(), carrier_secret.data());
  const std::string handle_b64 = b64(handle);
  const std::string nonce = b64(random_bytes(32));
  const std::string idempotency = b64(random_bytes(32));
  const std::string encryption_b64 = b64(carrier_public);
  const std::string enroll_body = nlohmann::ordered_json{
      {"carrier_handle_b64", handle_b64},
      {"device_encryption_pubkey_b64", encryption_b64},
      {"device_binding_proof",
       device.proof("stegoseal-enroll-v2",
                    binding_text({handle_b64, encryption_b64, nonce, idempotency}))},
      {"client_nonce", nonce},
      {"idempotency_key", idempotency},
      {"open_verify_key_b64", b64(random_bytes(32))},
      {"kill_verify_key_b64",
       b64(random_bytes(32))}}.dump();
  const json enrolled = verified(post("/api/v2/stegoseal/carriers/enroll", enroll_body),
                                 "vornakite-stegoseal-enroll-v2:");
  EXPECT_EQ(enrolled["binding_id"], device.fingerprint());
  EXPECT_EQ(enrolled["client_nonce"], nonce);
  EXPECT_EQ(enrolled["generation"], 0);
  // Both spans only view the vectors, which must stay alive and unchanged until the last unwrap.
  // The binding is the raw handle, not its base64 text.
  const auto secret = std::span<const std::uint8_t, 32>(carrier_secret.data(), 32);
  const auto binding = std::span<const std::uint8_t, 32>(handle.data(), 32);
  const auto share = vk::crypto::unwrap_stegoseal_generation_share(
      secret, binding, 0, unb64(enrolled["wrapped_share_b64"]));
  ASSERT_TRUE(share.has_value());

  // Both unlock paths, one body.
  const std::string unlock_nonce = b64(random_bytes(32));
  // Built by hand so that one fixed text goes to both paths and can be compared with the log. The
  // proof is itself JSON text, so json(...).dump() quotes and escapes it into a string value.
  // Generation 0 sits between handle and nonce in the signed text, as it does in the body.
  const std::string unlock_body =
      "{\"carrier_handle_b64\":\"" + handle_b64 + "\",\"generation\":0,\"device_binding_proof\":" +
      json(
          device.proof("stegoseal-unlock-v3", binding_text({handle_b64, unlock_nonce}, {{1, "0"}})))
          .dump() +
      ",\"client_nonce\":\"" + unlock_nonce + "\"}";
  // The log is expected to hold just the two posts that follow, while the enrolled carrier must
  // remain or the unlocks would fail.
  standin_->reset();
  for (const char* path :
       {"/api/v3/stegoseal/carriers/unlock", "/api/v2/stegoseal/carriers/unlock"}) {
    // Both paths must answer under the same v3 prefix, whichever version the URL names.
    const json unlocked = verified(post(path, unlock_body), "vornakite-stegoseal-unlock-v3:");
    EXPECT_EQ(unlocked["status"], "active");
    EXPECT_TRUE(unlocked["attempt_id"].get<std::string>().starts_with("v3:"));
    const auto again = vk::crypto::unwrap_stegoseal_generation_share(
        secret, binding, 0, unb64(unlocked["wrapped_share_b64"]));
    ASSERT_TRUE(again.has_value()) << path;
    // The comparison is between opened shares, not wrapped bytes: each unlock must yield the share
    // that enrolling gave.
    EXPECT_EQ(*again, *share) << path;
  }
  const json log = standin_->request_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["body"], unlock_body);
  EXPECT_EQ(log[1]["body"], log[0]["body"]);

  // Another computer takes the carrier over with a rebind.
  const Device next;
  const std::string rebind_nonce = b64(random_bytes(32));
  const json challenge =
      verified(post("/api/v2/stegoseal/carriers/rebind/challenge",
                    nlohmann::ordered_json{
                        {"carrier_handle_b64", handle_b64},
                        {"device_binding_proof",
                         next.proof("stegoseal-rebind-challenge-v2",
                                    binding_text({"rebind-challenge", handle_b64, rebind_nonce}))},
                        {"client_nonce", rebind_nonce}}
                        .dump()),
               "vornakite-stegoseal-rebind-v2:");
  // Fatal, because the steps below need the wrapped challenge that comes with this status.
  ASSERT_EQ(challenge["status"], "challenge");
  // The challenge is wrapped the same way as a share, with kRebindGeneration in place of a real
  // generation number.
  const auto challenge_secret = vk::crypto::unwrap_stegoseal_generation_share(
      secret, binding, vk::crypto::kRebindGeneration, unb64(challenge["wrapped_challenge_b64"]));
  ASSERT_TRUE(challenge_secret.has_value());
  // The handle enters as raw bytes, but the nonce and fingerprint enter as the characters of their
  // base64 and hex text. Decoding them first would give a different proof.
  const auto proof = vk::crypto::compute_stegoseal_rebind_proof(
      *challenge_secret, binding, text_bytes(rebind_nonce), text_bytes(next.fingerprint()));
  const std::string proof_b64 = b64(Bytes(proof.begin(), proof.end()));
  // The nonce must be the one sent for the challenge, since the proof was computed over it. The
  // device signs again under another label, this time covering the proof as well.
  const json rebound = verified(
      post("/api/v2/stegoseal/carriers/rebind/complete",
           nlohmann::ordered_json{
               {"carrier_handle_b64", handle_b64},
               {"device_binding_proof",
                next.proof("stegoseal-rebind-complete-v2",
                           binding_text({"rebind-complete", handle_b64, rebind_nonce, proof_b64}))},
               {"client_nonce", rebind_nonce},
               {"proof_b64", proof_b64}}
               .dump()),
      "vornakite-stegoseal-rebind-v2:");
  EXPECT_EQ(rebound["status"], "rebound");
  EXPECT_EQ(rebound["binding_id"], next.fingerprint());
  EXPECT_EQ(standin_->carriers()[handle_b64]["fingerprint"], next.fingerprint());

  // The first computer is now another device: a coded refusal.
  const Answer refused = post("/api/v3/stegoseal/carriers/unlock", unlock_body);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(json::parse(refused.body)["code"], "DEVICE_MISMATCH");
}

// The scripts for one path are used up in the order they were added: one 409, two 503s, one 301
// and one large 200.
TEST_F(StandinMakerTest, ScriptedAnswersAndTheTwoTlsRefusals) {
  const std::string path = "/api/v2/stegoseal/carriers/enroll";
  standin_->script({{"path", path},
                    {"status", 409},
                    {"body", {{"code", "CARRIER_ALREADY_ENROLLED"}, {"message", "taken"}}}});
  standin_->script({{"path", path}, {"count", 2}, {"status", 503}, {"body", "busy"}});
  // The post helper follows no redirects, so the 301 itself is what the test sees and the location
  // is never contacted.
  standin_->script(
      {{"path", path}, {"status", 301}, {"headers", {{"location", "https://elsewhere.invalid/"}}}});
  // A chunked body of 2097152 bytes, which is 2 MiB. It still has to parse as JSON with a
  // signed_payload, so a reader cannot dismiss it by its form alone.
  standin_->script({{"path", path}, {"status", 200}, {"body_size", 2097152}, {"chunked", true}});

  const Answer coded = post(path, "{}");
  EXPECT_EQ(coded.status, 409);
  EXPECT_EQ(json::parse(coded.body)["code"], "CARRIER_ALREADY_ENROLLED");
  EXPECT_EQ(post(path, "{}").status, 503);
  EXPECT_EQ(post(path, "{}").status, 503);
  EXPECT_EQ(post(path, "{}").status, 301);
  const Answer big = post(path, "{}");
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.body.size(), 2097152u);
  EXPECT_TRUE(json::parse(big.body).contains("signed_payload"));
  // Scripts are used up: the real call answers again (a malformed body: a coded 400).
  EXPECT_EQ(post(path, "{}").status, 400);
  // One 409, two 503s, one 301, one large 200 and the final 400 make six: scripted answers are
  // logged as well as real ones.
  EXPECT_EQ(standin_->request_log().size(), 6u);

  // Just the port changes here. The URL's host name and the trusted CA stay the same, so the
  // certificate on the other side has to cause the refusal. libcurl reports a wrong name and an
  // unknown issuer with the same code.
  const Answer wrong_name = post(path, "{}", standin_->other_name_port());
  EXPECT_EQ(wrong_name.code, CURLE_PEER_FAILED_VERIFICATION);
  const Answer unknown_ca = post(path, "{}", standin_->untrusted_port());
  EXPECT_EQ(unknown_ca.code, CURLE_PEER_FAILED_VERIFICATION);
  // Neither reached the call: the handshake failed first.
  EXPECT_EQ(standin_->request_log().size(), 6u);
}

// Uses TEST and not the fixture because it passes its own state folder. The inner block destroys
// the first server before the second opens the same folder, so equal keys must have come from
// disk.
TEST(StandinMakerState, PersistsCarriersAndKeysInItsStateFolder) {
  vk::test::TempDir state;
  std::string first_keys;
  {
    vk::test::StandinMaker standin({state.path(), {}, 0.5});
    first_keys = standin.info()["config"]["server_public_keys_b64"].dump();
    EXPECT_EQ(standin.info()["config"]["time_scale"], 0.5);
  }
  vk::test::StandinMaker again({state.path(), {}, 1.0});
  EXPECT_EQ(again.info()["config"]["server_public_keys_b64"].dump(), first_keys);
  EXPECT_TRUE(std::filesystem::exists(state.path() / "tls" / "ca.pem"));
}

}  // namespace
