// The TOTP storage path with the machine's seed from a software TPM: the login picture is made
// with the seed the chip holds, every save takes the seed through the real binding-seed loader
// (nothing is cached at the start), and the picture read back with that seed holds the changes.
#include <gtest/gtest.h>

#include "tests/rigs/command_rig.hpp"
#include "totp/totp_commands.hpp"
#include "vk/app/login_carrier.hpp"
#include "vk/hardware/binding_seed.hpp"
#include "vk/hardware/tpm_context.hpp"
#include "vk/test/login_session.hpp"
#include "vk/test/temp_dir.hpp"
#include "vk/test/tpm_chip.hpp"

namespace vk::app {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::run_command;
using Bytes = std::vector<std::uint8_t>;

// The RFC 6238 seeds in base32 and their 8-digit codes at 59 s.
struct Seed {
  const char* algorithm;
  const char* secret;
  const char* code_at_59;
};
const Seed kSeeds[] = {
    {"SHA1", "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", "94287082"},
    {"SHA256", "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZA", "46119246"},
    {"SHA512",
     "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3"
     "TQOJQGEZDGNA",
     "90693936"},
};

class TotpTpmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(vk::test::use_fresh_tpm_chip());
    auto seed = hardware::get_hardware_binding_seed();
    ASSERT_TRUE(seed) << seed.error().debug();
    seed_.assign(seed->data(), seed->data() + seed->size());
    ASSERT_EQ(seed_.size(), hardware::kBindingSeedSize);

    // The test services, but the machine's seed comes from the chip.
    auto services = vk::test::test_carrier_services();
    services.hardware_seed = []() -> std::expected<vk::memory::SecretBuffer, std::string> {
      auto s = hardware::get_hardware_binding_seed();
      if (!s) return std::unexpected(s.error().debug());
      return std::move(*s);
    };
    install_carrier_services(std::move(services));
    picture_ = dir_ / "login.png";
    vk::test::create_login_picture(picture_, {}, {}, 16384, 512, seed_);
    state_ = std::make_shared<AppState>();
    vk::test::open_login_session(*state_, picture_, {}, {});
    state_->clock.wall = [] { return std::chrono::system_clock::time_point{} + std::chrono::seconds(59); };
  }
  void TearDown() override {
    install_carrier_services(vk::test::test_carrier_services());
    hardware::discard_cached_tpm_context();
    hardware::testing::set_transport_policy(nullptr);
  }

  vk::auth::StegoEntryList disk_entries() {
    auto read = vk::test::read_login_disk(picture_, seed_);
    EXPECT_TRUE(read) << read.error();
    return read ? clone_stego_entries(read->payload.entries) : vk::auth::StegoEntryList{};
  }

  Bytes seed_;
  vk::test::TempDir dir_;
  fs::path picture_;
  std::shared_ptr<AppState> state_;
};

TEST_F(TotpTpmTest, AccountsAreSavedWithTheChipsSeedAndReadBack) {
  EXPECT_FALSE(get_cached_login_stego_key(*state_)) << "the first save must ask the chip";
  std::vector<std::string> ids;
  for (const Seed& seed : kSeeds) {
    auto a = run_command(state_, "add_totp_secret",
                         {{"request",
                           {{"name", std::string("acct-") + seed.algorithm},
                            {"secret", seed.secret},
                            {"digits", 8},
                            {"algorithm", seed.algorithm}}}});
    ASSERT_TRUE(a.ok) << a.wire;
    ids.push_back(a.value["id"]);
  }
  const auto cached = get_cached_login_stego_key(*state_);
  ASSERT_TRUE(cached);
  EXPECT_TRUE(std::equal(cached->begin(), cached->end(), seed_.begin(), seed_.end()));

  auto list = run_command(state_, "list_totp_entries", json::object());
  ASSERT_TRUE(list.ok) << list.wire;
  ASSERT_EQ(list.value.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(list.value[i]["id"], ids[i]);
    EXPECT_EQ(list.value[i]["code"], kSeeds[i].code_at_59) << kSeeds[i].algorithm;
  }

  // Later saves with the seed taken from the chip again.
  (void)state_->login_stego_key_cache.with([](auto& k) { k.reset(); });
  ASSERT_TRUE(run_command(state_, "set_totp_domain", {{"id", ids[0]}, {"domain", "https://www.github.com/x"}}).ok);
  ASSERT_TRUE(run_command(state_, "set_totp_favorite", {{"id", ids[1]}, {"favorite", true}}).ok);
  ASSERT_TRUE(run_command(state_, "delete_totp_entry", {{"id", ids[2]}}).ok);

  const auto disk = disk_entries();
  ASSERT_EQ(disk.size(), 2u);
  EXPECT_EQ(disk[0].id.view(), ids[0]);
  EXPECT_EQ(disk[0].url->view(), "github.com");
  EXPECT_EQ(disk[0].password.view(), kSeeds[0].secret);
  EXPECT_EQ(disk[1].id.view(), ids[1]);
  EXPECT_TRUE(disk[1].favorite);
  EXPECT_EQ(disk[1].notes->view(), "totp:digits=8;period=30;algo=SHA256");
  // The picture opens with the chip's seed only.
  EXPECT_FALSE(vk::test::read_login_disk(picture_, vk::test::kLoginCarrierKey));
}

}  // namespace
}  // namespace vk::app
