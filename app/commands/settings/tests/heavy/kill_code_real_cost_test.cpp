// The kill code set at the Argon2id cost this machine really gets (1 or 2 GiB, 8 passes, 4
// lanes): both derivations of the setter run at that cost, the answer still comes at the end of
// its window, and the sign-in recognises the code.
#include <gtest/gtest.h>

#include <thread>

#include "settings/tests/settings_fixture.hpp"
#include "vk/app/kill_code.hpp"
#include "vk/app/runtime.hpp"
#include "vk/hardware/carrier_capability.hpp"

namespace vk::app::test {
namespace {

using namespace std::chrono_literals;

TEST(KillCodeRealCost, SetAndRecognisedAtTheMachinesArgon2Cost) {
  set_seal_provider_probe([] { return true; });
  SettingsSession s;
  const auto params = vk::hardware::pick_argon2_params();
  ASSERT_GE(params.memory_kib, 1024u * 1024u);
  ASSERT_EQ(params.iterations, 8u);
  ASSERT_EQ(params.parallelism, 4u);
  const std::span<const std::uint8_t> master(reinterpret_cast<const std::uint8_t*>(kMaster.data()),
                                             kMaster.size());
  auto real = vk::crypto::argon2id_derive(master, salt_bytes(), params);
  ASSERT_TRUE(real);
  s.with_payload([&](vk::auth::LoginStegoPayloadV1& p) {
    p.argon2.memory_kib = params.memory_kib;
    p.argon2.iterations = params.iterations;
    p.argon2.parallelism = params.parallelism;
    std::copy(real->bytes().begin(), real->bytes().end(), p.real_hash.begin());
  });

  DeadlineTimer& timer = shared_runtime().timer();
  const std::size_t before = timer.pending();
  auto responder =
      s.start("set_kill_code", {{"killCode", "river lantern 4821"}, {"currentPassword", kMaster}});
  // The derivations run first; the answer is then held for the window.
  for (int i = 0; i < 24'000 && timer.pending() == before && !responder->answered(); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(responder->answered());
  s.pass(8s);
  timer.recheck();
  auto answer = responder->wait();
  EXPECT_TRUE(answer.first) << answer.second;

  const std::string typed = "river lantern 4821";
  auto matches = kill_code_matches(
      *s.state, std::span(reinterpret_cast<const std::uint8_t*>(typed.data()), typed.size()));
  ASSERT_TRUE(matches);
  EXPECT_TRUE(*matches);
  set_seal_provider_probe({});
}

}  // namespace
}  // namespace vk::app::test
