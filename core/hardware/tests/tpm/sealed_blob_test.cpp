#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "tpm_fixture.hpp"
#include "vk/hardware/sealed_blob.hpp"
#include "vk/test/temp_dir.hpp"

namespace vk::hardware {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes to_vector(const vk::memory::SecretBuffer& buffer) {
  return Bytes(buffer.bytes().begin(), buffer.bytes().end());
}

std::uint32_t u32le(const Bytes& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

void put_u32le(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Runs the probe program on a blob file in a separate process; returns (exit status, stdout).
std::pair<int, std::string> open_in_new_process(const std::filesystem::path& blob_file) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    execl(VK_UNSEAL_PROBE, VK_UNSEAL_PROBE, blob_file.c_str(), vk::test::TpmRig::tcti().c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buffer[256];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
    out.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string error_of(const HwResult<vk::memory::SecretBuffer>& result) {
  return result ? std::string("<opened>") : result.error().message();
}

using SealedBlobTest = TpmTest;

TEST_F(SealedBlobTest, OneByteSealLayoutAndFreshness) {
  TpmContextHandle context = open();
  const Bytes data = {0x42};
  auto first = seal_vkse_envelope(context, data);
  auto second = seal_vkse_envelope(context, data);
  ASSERT_TRUE(first && second);
  const Bytes& blob = *first;
  ASSERT_GT(blob.size(), 22u);
  EXPECT_EQ(std::string(blob.begin(), blob.begin() + 6), "VKSEv1");
  const std::uint32_t k = u32le(blob, 6);
  EXPECT_EQ(blob.size(), k + 39u);
  const std::uint32_t p = u32le(blob, 10);
  const std::uint32_t u = u32le(blob, 14 + p);
  EXPECT_EQ(k, p + u + 8);
  EXPECT_NE(*first, *second);  // new key, new nonce, new TPM object

  auto opened = open_vkse_envelope(context, blob);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(to_vector(*opened), data);
}

TEST_F(SealedBlobTest, OpensAfterTheContextIsRebuiltAndInAnotherProcess) {
  Bytes data(1000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  auto sealed = seal_with_hardware(data);
  ASSERT_TRUE(sealed) << sealed.error().message();

  discard_cached_tpm_context();
  auto opened = unseal_with_hardware(*sealed);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(to_vector(*opened), data);

  vk::test::TempDir dir;
  vk::test::write_file(dir / "blob", *sealed);
  const auto [status, out] = open_in_new_process(dir / "blob");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, vk::test::to_hex(data) + "\n");
}

TEST_F(SealedBlobTest, BlobFromAnotherChipOrBeforeAClearFailsToLoad) {
  const Bytes data = {1, 2, 3, 4};
  auto sealed = seal_with_hardware(data);
  ASSERT_TRUE(sealed);

  rig_->replace_chip();
  discard_cached_tpm_context();
  auto opened = unseal_with_hardware(*sealed);
  EXPECT_TRUE(error_of(opened).starts_with("SecurityModuleError: load failed: "))
      << error_of(opened);

  auto on_new_chip = seal_with_hardware(data);
  ASSERT_TRUE(on_new_chip) << on_new_chip.error().message();
  discard_cached_tpm_context();
  ASSERT_EQ(rig_->run_tool({"tpm2_clear"}), 0);
  opened = unseal_with_hardware(*on_new_chip);
  EXPECT_TRUE(error_of(opened).starts_with("SecurityModuleError: load failed: "))
      << error_of(opened);
}

TEST_F(SealedBlobTest, AlteredBlobsAreRefusedAsSpecified) {
  TpmContextHandle context = open();
  const Bytes data = {10, 20, 30, 40, 50};
  auto sealed = seal_vkse_envelope(context, data);
  ASSERT_TRUE(sealed);
  const Bytes original = *sealed;
  const std::uint32_t k = u32le(original, 6);
  const std::uint32_t p = u32le(original, 10);
  struct Case {
    const char* what;
    std::size_t offset;
    std::vector<std::string> accepted;  // any of these prefixes
  };
  const std::vector<Case> cases = {
      {"payload byte", original.size() - 20, {"payload authentication failed"}},
      {"tag byte", original.size() - 1, {"payload authentication failed"}},
      {"nonce byte", 10 + k + 3, {"payload authentication failed"}},
      {"private area byte", 14 + p / 2, {"load failed: "}},
      {"public area attribute byte", 18 + p + 7, {"load failed: ", "unmarshall public: "}},
      {"public area type byte", 18 + p + 1, {"load failed: ", "unmarshall public: "}},
  };
  for (const auto& c : cases) {
    Bytes altered = original;
    altered[c.offset] ^= 0x01;
    const std::string error = error_of(open_vkse_envelope(context, altered));
    bool matched = false;
    for (const auto& prefix : c.accepted) {
      matched = matched || error.starts_with("SecurityModuleError: " + prefix);
    }
    EXPECT_TRUE(matched) << c.what << ": " << error;
    // The context stays healthy after the chip refused an object.
    EXPECT_TRUE(is_tpm_context_usable(context));
  }
  auto opened = open_vkse_envelope(context, original);
  ASSERT_TRUE(opened);
  EXPECT_EQ(to_vector(*opened), data);
}

TEST_F(SealedBlobTest, MalformedLayoutsAreRefusedBeforeTheChipIsAsked) {
  TpmContextHandle context = open();
  auto sealed = seal_vkse_envelope(context, Bytes{7});
  ASSERT_TRUE(sealed);
  const Bytes good = *sealed;
  const std::uint32_t k = u32le(good, 6);
  const std::uint32_t p = u32le(good, 10);

  Bytes zero_k(23, 0);
  std::copy_n("VKSEv1", 6, zero_k.begin());
  Bytes wrong_magic = good;
  wrong_magic[5] = '2';
  Bytes k_too_large = good;
  put_u32le(k_too_large, 6, static_cast<std::uint32_t>(good.size() - 22));
  Bytes k_huge = good;
  put_u32le(k_huge, 6, 0xffffffffu);
  Bytes private_too_long = good;
  put_u32le(private_too_long, 10, k - 7);
  Bytes public_too_long = good;
  put_u32le(public_too_long, 14 + p, k - p - 7);
  Bytes public_huge = good;
  put_u32le(public_huge, 14 + p, 0xffffffffu);
  // A private area larger than any TPM2B_PRIVATE, inside a key section that holds it.
  Bytes private_oversized;
  {
    const std::uint32_t big_p = 1551;
    const std::uint32_t big_k = big_p + 8;
    private_oversized.assign(good.begin(), good.begin() + 6);
    private_oversized.resize(10 + big_k + 12 + 17, 0);
    put_u32le(private_oversized, 6, big_k);
    put_u32le(private_oversized, 10, big_p);
    put_u32le(private_oversized, 14 + big_p, 0);
  }
  Bytes garbage_public = good;
  for (std::size_t i = 18 + p; i < 18 + p + 4; ++i) garbage_public[i] = 0xee;

  const struct {
    const char* what;
    Bytes blob;
    std::string expected_prefix;
  } cases[] = {
      {"9 bytes", Bytes(good.begin(), good.begin() + 9), "blob too short"},
      {"empty", Bytes{}, "blob too short"},
      {"K = 0 in 23 bytes", zero_k, "blob too short"},
      {"wrong magic", wrong_magic, "not a VornaKite sealed blob"},
      {"K leaves no room", k_too_large, "invalid blob: sections do not fit"},
      {"K near 2^32", k_huge, "invalid blob: sections do not fit"},
      {"private area past its section", private_too_long, "invalid blob: private section"},
      {"public area past its section", public_too_long, "invalid blob: public section"},
      {"public length near 2^32", public_huge, "invalid blob: public section"},
      {"private area of 1551 bytes", private_oversized, "private rebuild: "},
      {"public area that does not parse", garbage_public, "unmarshall public: "},
  };
  for (const auto& c : cases) {
    const std::string error = error_of(open_vkse_envelope(context, c.blob));
    EXPECT_TRUE(error.starts_with("SecurityModuleError: " + c.expected_prefix))
        << c.what << ": " << error;
  }
}

TEST_F(SealedBlobTest, EmptyDataIsRefusedButAnEmptyPayloadOpens) {
  TpmContextHandle context = open();
  auto refused = seal_vkse_envelope(context, Bytes{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "SecurityModuleError: cannot seal empty data");

  const Bytes key(32, 0x5a);
  const Bytes nonce(12, 0x01);
  auto blob = testing::seal_vkse_envelope_with_key(context, key, key, nonce, Bytes{});
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->size(), u32le(*blob, 6) + 38u);
  auto opened = open_vkse_envelope(context, *blob);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->size(), 0u);

  // A sealed key of another length is refused after unsealing.
  auto short_key =
      testing::seal_vkse_envelope_with_key(context, Bytes(31, 1), key, nonce, Bytes{1});
  ASSERT_TRUE(short_key);
  EXPECT_EQ(error_of(open_vkse_envelope(context, *short_key)),
            "SecurityModuleError: sealed key has the wrong length");
}

// Every session that carries a sealed object's key is salted with the primary key: the key then
// travels encrypted under a secret only this TPM and this process share. The capture shows each
// session start; only the one that creates the primary key itself (nothing secret in it) may be
// unsalted.
TEST_F(SealedBlobTest, SessionsAreSaltedWithThePrimaryKey) {
  vk::test::TempDir dir;
  const auto capture = dir / "capture.pcap";
  setenv("TCTI_PCAP_FILE", capture.c_str(), 1);
  testing::set_transport_policy(
      testing::fixed_transport_policy("pcap:" + vk::test::TpmRig::tcti()));
  discard_cached_tpm_context();
  {
    TpmContextHandle context = open();
    auto sealed = seal_vkse_envelope(context, Bytes{1, 2, 3});
    ASSERT_TRUE(sealed) << sealed.error().message();
    auto opened = open_vkse_envelope(context, *sealed);
    ASSERT_TRUE(opened) << opened.error().message();
  }
  discard_cached_tpm_context();
  unsetenv("TCTI_PCAP_FILE");

  const Bytes bytes = vk::test::read_file(capture);
  int unsalted = 0;
  int salted = 0;
  // TPM2_StartAuthSession: tag 0x8001, size, code 0x00000176, tpmKey, bind, nonceCaller,
  // encryptedSalt (a 256-byte RSA-OAEP block when salted by the primary key).
  for (std::size_t i = 0; i + 24 < bytes.size(); ++i) {
    if (bytes[i] != 0x80 || bytes[i + 1] != 0x01) continue;
    if (!(bytes[i + 6] == 0 && bytes[i + 7] == 0 && bytes[i + 8] == 0x01 && bytes[i + 9] == 0x76)) {
      continue;
    }
    const std::size_t nonce_size = (bytes[i + 18] << 8) | bytes[i + 19];
    const std::size_t salt_at = i + 20 + nonce_size;
    if (salt_at + 2 > bytes.size()) continue;
    const std::size_t salt_size = (bytes[salt_at] << 8) | bytes[salt_at + 1];
    if (salt_size == 0) {
      ++unsalted;
    } else {
      EXPECT_EQ(salt_size, 256u);
      ++salted;
    }
  }
  EXPECT_EQ(unsalted, 1);  // the primary key's own creation
  EXPECT_EQ(salted, 3);    // create; load and unseal
}

}  // namespace
}  // namespace vk::hardware
