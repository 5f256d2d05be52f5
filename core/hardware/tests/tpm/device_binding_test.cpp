#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tpm_fixture.hpp"
#include "vk/hardware/device_key.hpp"
#include "vk/test/temp_dir.hpp"

namespace vk::hardware {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> base64_decode(const std::string& text) {
  std::vector<std::uint8_t> out(text.size());
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0 || text.size() % 4 != 0) throw std::runtime_error("bad base64");
  std::size_t size = static_cast<std::size_t>(n);
  if (text.ends_with("==")) {
    size -= 2;
  } else if (text.ends_with("=")) {
    size -= 1;
  }
  out.resize(size);
  return out;
}

// OpenSSL's own verdict on a P-256 ECDSA signature (DER) over SHA-256 of the message.
bool openssl_verifies(const std::vector<std::uint8_t>& point, const std::string& message,
                      const std::vector<std::uint8_t>& der) {
  // SubjectPublicKeyInfo of an uncompressed P-256 point: fixed prefix, then the 65 bytes.
  std::vector<std::uint8_t> spki =
      vk::test::from_hex("3059301306072a8648ce3d020106082a8648ce3d030107034200");
  spki.insert(spki.end(), point.begin(), point.end());
  const unsigned char* p = spki.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  if (key == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(ctx, der.data(), der.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

struct Proof {
  std::vector<std::uint8_t> point;
  std::vector<std::uint8_t> der;
  std::string challenge;
};

// Reads a proof and checks its fixed shape: member order, fixed values, sizes, and that the
// signature verifies over the message of its challenge.
Proof checked_proof(const std::string& text) {
  const auto json = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "alg", "device_pubkey_b64", "challenge",
                                            "signature_b64"}));
  EXPECT_EQ(json.dump(), text) << "the proof is compact JSON";
  EXPECT_EQ(json["version"], "vornakite_bind_v3");
  EXPECT_EQ(json["alg"], "ecdsa-p256");
  Proof proof{base64_decode(json["device_pubkey_b64"]), base64_decode(json["signature_b64"]),
              json["challenge"]};
  EXPECT_EQ(proof.point.size(), 65u);
  EXPECT_EQ(proof.point.at(0), 0x04);
  EXPECT_LE(proof.der.size(), 72u);
  EXPECT_EQ(proof.der.at(0), 0x30);
  EXPECT_TRUE(
      openssl_verifies(proof.point, "vornakite-device-binding-v1:" + proof.challenge, proof.der));
  return proof;
}

// A chip that reports every node present, so that "no key" answers ChipUnavailable.
DeviceSigningEnvironment with_nodes(bool present) {
  DeviceSigningEnvironment environment;
  environment.node_exists = [present](const char*) { return present; };
  return environment;
}

class DeviceBindingTest : public TpmTest {
 protected:
  void SetUp() override {
    TpmTest::SetUp();
    const char* home = std::getenv("HOME");
    if (home != nullptr) old_home_ = home;
    setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    if (old_home_) setenv("HOME", old_home_->c_str(), 1);
    TpmTest::TearDown();
  }

  [[nodiscard]] fs::path dir() const { return home_.path() / ".vornakite"; }
  [[nodiscard]] fs::path key_file() const { return dir() / "device_binding.chipkey"; }

  Proof sign(std::string_view challenge) {
    auto proof = sign_device_challenge(challenge);
    if (!proof) {
      ADD_FAILURE() << "kind " << static_cast<int>(proof.error().kind) << ": "
                    << proof.error().cause.message();
      return {};
    }
    return checked_proof(*proof);
  }

  vk::test::TempDir home_;
  std::optional<std::string> old_home_;
};

TEST_F(DeviceBindingTest, FirstCallCreatesThePrivateKeyFileAndLaterCallsKeepIt) {
  const Proof first = sign("abc");
  EXPECT_EQ(first.challenge, "abc");
  EXPECT_EQ(std::string("vornakite-device-binding-v1:abc").size(), 31u);

  struct stat info {};
  ASSERT_EQ(::stat(key_file().c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(dir().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  const auto file = vk::test::read_file(key_file());
  ASSERT_GE(file.size(), 6u);
  EXPECT_EQ(std::string(file.begin(), file.begin() + 6), "VKDSK1");
  EXPECT_TRUE(parse_device_key_file(file));
  EXPECT_FALSE(fs::exists(dir() / "chipkey.tmp"));

  // Same key for another challenge, including text that needs escaping in JSON.
  const std::string awkward = "line\n\"quoted\" \\ tab\t \x01 \xc3\xa9";
  const Proof second = sign(awkward);
  EXPECT_EQ(second.challenge, awkward);
  EXPECT_EQ(second.point, first.point);
  EXPECT_EQ(vk::test::read_file(key_file()), file);
}

TEST_F(DeviceBindingTest, UnusableKeyFilesAreReplacedByANewKey) {
  const auto original = [&] {
    const Proof proof = sign("x");
    return std::make_pair(proof.point, vk::test::read_file(key_file()));
  };
  const auto with_u32_at = [](std::vector<std::uint8_t> file, std::size_t at) {
    file[at] = file[at + 1] = file[at + 2] = file[at + 3] = 0;
    return file;
  };
  const struct {
    const char* what;
    std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>&)> damage;
  } cases[] = {
      {"one extra byte",
       [](auto file) {
         file.push_back(0);
         return file;
       }},
      {"L1 = 0", [&](const auto& file) { return with_u32_at(file, 6); }},
      {"L2 = 0",
       [&](const auto& file) {
         const auto key = parse_device_key_file(file).value();
         return with_u32_at(file, 10 + key.private_area.size());
       }},
      {"over 4 KiB",
       [](auto file) {
         file.resize(4097, 0);
         return file;
       }},
      {"private blob the chip refuses",
       [](const auto& file) {
         auto key = parse_device_key_file(file).value();
         key.private_area[key.private_area.size() / 2] ^= 0x40;
         return encode_device_key_file(key);
       }},
      {"a key that is not chip-bound",
       [](const auto& file) {
         auto key = parse_device_key_file(file).value();
         key.public_area[7] &= static_cast<std::uint8_t>(~0x02);  // fixedTPM
         return encode_device_key_file(key);
       }},
  };
  for (const auto& c : cases) {
    fs::remove(key_file());
    const auto [point, file] = original();
    vk::test::write_file(key_file(), c.damage(file));
    const Proof replaced = sign("y");
    EXPECT_NE(replaced.point, point) << c.what;
    EXPECT_TRUE(parse_device_key_file(vk::test::read_file(key_file()))) << c.what;
    EXPECT_EQ(checked_proof(sign_device_challenge("y").value()).point, replaced.point) << c.what;
  }
}

TEST_F(DeviceBindingTest, AnotherChipGetsANewKey) {
  const Proof before = sign("abc");
  rig_->replace_chip();
  discard_cached_tpm_context();
  const Proof after = sign("abc");
  EXPECT_NE(after.point, before.point);
}

TEST_F(DeviceBindingTest, APoisonedContextLockKeepsTheKeyFile) {
  const Proof before = sign("abc");
  const auto file = vk::test::read_file(key_file());
  {
    TpmContextHandle context = open();
    EXPECT_THROW(testing::with_context_lock(context, [] { throw std::runtime_error("midway"); }),
                 std::runtime_error);
  }
  const struct {
    bool node;
    DeviceSignFailureKind expected;
  } cases[] = {{true, DeviceSignFailureKind::ChipUnavailable},
               {false, DeviceSignFailureKind::NoSecurityChip}};
  for (const auto& c : cases) {
    auto result = sign_device_challenge("abc", with_nodes(c.node));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.expected);
    EXPECT_EQ(result.error().cause.message(), "SecurityModuleError: context lock failed");
    EXPECT_EQ(vk::test::read_file(key_file()), file);
  }
  // A fresh connection to the same chip finds the same key.
  discard_cached_tpm_context();
  EXPECT_EQ(sign("abc").point, before.point);
}

TEST_F(DeviceBindingTest, ConcurrentFirstUsesSettleOnOneKey) {
  constexpr int kThreads = 8;
  std::vector<std::string> proofs(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      auto proof = sign_device_challenge("thread " + std::to_string(i));
      proofs[static_cast<std::size_t>(i)] = proof ? *proof : "";
    });
  }
  for (auto& thread : threads) thread.join();
  const auto file = vk::test::read_file(key_file());
  for (const auto& text : proofs) {
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(checked_proof(text).point, checked_proof(proofs[0]).point);
  }
  EXPECT_EQ(checked_proof(sign_device_challenge("later").value()).point,
            checked_proof(proofs[0]).point);
  EXPECT_EQ(vk::test::read_file(key_file()), file);
}

TEST_F(DeviceBindingTest, AChipWithoutTheCurveOrAlgorithmCannotMakeAKey) {
  const struct {
    ChipCapabilities offered;
    bool node;
    DeviceSignFailureKind expected;
    std::string missing;
  } cases[] = {
      {{true, false}, true, DeviceSignFailureKind::ChipUnavailable, "the NIST P-256 curve"},
      {{false, true}, true, DeviceSignFailureKind::ChipUnavailable, "ECDSA"},
      {{false, false},
       false,
       DeviceSignFailureKind::NoSecurityChip,
       "ECDSA and the NIST P-256 curve"},
  };
  for (const auto& c : cases) {
    DeviceSigningEnvironment environment = with_nodes(c.node);
    ChipCapabilities reported_by_chip;
    environment.offered = [&](ChipCapabilities reported) {
      reported_by_chip = reported;
      return c.offered;
    };
    auto result = sign_device_challenge("abc", environment);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.expected);
    EXPECT_EQ(result.error().cause.message(),
              "SecurityModuleError: this TPM does not offer " + c.missing +
                  " \u2014 a chip-resident device key cannot be created");
    EXPECT_TRUE(reported_by_chip.ecdsa && reported_by_chip.nist_p256)
        << "the software chip offers both";
    EXPECT_FALSE(fs::exists(key_file()));
  }
}

TEST_F(DeviceBindingTest, TheTemporaryFileIsNeverFollowed) {
  fs::create_directories(dir());
  const fs::path elsewhere = home_.path() / "elsewhere";
  vk::test::write_file(elsewhere, {1, 2, 3});
  fs::create_symlink(elsewhere, dir() / "chipkey.tmp");
  sign("abc");
  EXPECT_EQ(vk::test::read_file(elsewhere), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir() / "chipkey.tmp")));
  EXPECT_TRUE(parse_device_key_file(vk::test::read_file(key_file())));
}

TEST_F(DeviceBindingTest, AKeyThatCannotBePublishedLeavesNothingBehind) {
  // Something else occupies the key file's name: the new key cannot take its place.
  fs::create_directories(key_file() / "inside");
  auto result = sign_device_challenge("abc", with_nodes(true));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, DeviceSignFailureKind::ChipUnavailable);
  EXPECT_TRUE(
      result.error().cause.message().starts_with("SecurityModuleError: device key publish: "))
      << result.error().cause.message();
  EXPECT_TRUE(fs::is_directory(key_file() / "inside"));
  EXPECT_FALSE(fs::exists(dir() / "chipkey.tmp"));
}

TEST_F(DeviceBindingTest, NoHomeMeansNoKey) {
  unsetenv("HOME");
  for (const bool node : {true, false}) {
    auto result = sign_device_challenge("abc", with_nodes(node));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, node ? DeviceSignFailureKind::ChipUnavailable
                                        : DeviceSignFailureKind::NoSecurityChip);
  }
}

}  // namespace
}  // namespace vk::hardware
