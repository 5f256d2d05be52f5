// Creation's checks without a chip: the pixel bounds and the region capacity of a login picture,
// and the master-password policy that creation applies.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "login_stego/login_creation.hpp"
#include "login_stego/password_policy.hpp"
#include "services/carrier_inspection/carrier_inspection.hpp"
#include "tests/rigs/command_rig.hpp"
#include "vk/stego/stego.hpp"

namespace vk::app {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(CarrierPixelBoundsTest, LoginPictureBoundsAndRegionCapacity) {
  struct Pixels {
    std::uint32_t w, h;
    std::string expected;
  };
  const std::vector<Pixels> pixels = {
      {2100, 2095, "INSUFFICIENT_CAPACITY"},
      {2100, 2096, "ok"},
      {10000, 10000, "ok"},
      {10001, 10000,
       "Picture too large (10001x10000): a login picture may have at most 100 megapixels. Choose "
       "an ordinary photo."},
      {0, 5, "INSUFFICIENT_CAPACITY"},
  };
  for (const auto& c : pixels) {
    const auto r = check_login_picture_pixels(c.w, c.h);
    std::string got = "ok";
    if (!r)
      got =
          r.error().code() == "VALIDATION_ERROR" ? r.error().text() : std::string(r.error().code());
    EXPECT_EQ(got, c.expected) << c.w << "x" << c.h;
  }
  struct Body {
    std::size_t length;
    std::uint64_t padded;
  };
  for (const auto& c :
       std::vector<Body>{{0, 16384}, {16380, 16384}, {16381, 18432}, {20000, 20480}}) {
    EXPECT_EQ(login_body_requirement(c.length, 10), c.padded) << c.length;
  }
  // A 20,000-byte payload needs 26,775 bytes per half: 7650 x 7 x 8 / 9 / 3 pictures around it.
  auto fits = [](std::uint64_t pixels) {
    // One half's capacity of a picture of `pixels` pixels as one row.
    return check_login_region_capacity(static_cast<std::uint32_t>(pixels), 1, 20000, 0).has_value();
  };
  std::uint64_t lo = 1, hi = 1'000'000;
  while (lo < hi) {
    const std::uint64_t mid = (lo + hi) / 2;
    if (fits(mid))
      hi = mid;
    else
      lo = mid + 1;
  }
  const auto cap =
      stego::stego_capacity(stego::StegoMode::Stealth, static_cast<std::uint32_t>(lo), 1);
  EXPECT_GE(cap.recommended_bytes, 26775u);
  const auto below =
      stego::stego_capacity(stego::StegoMode::Stealth, static_cast<std::uint32_t>(lo - 1), 1);
  EXPECT_LT(below.recommended_bytes, 26775u);
}

TEST(MasterPasswordPolicyTest, Table) {
  struct Case {
    std::string password;
    std::string expected;  // the answer as JSON, or the error text
  };
  const std::string too_short =
      R"({"valid":false,"reason":"Password must be at least 8 characters.","minLength":8})";
  const std::string valid = R"({"valid":true,"reason":null,"minLength":8})";
  const std::vector<Case> cases = {
      {"", R"({"valid":false,"reason":null,"minLength":8})"},
      {"1234567", too_short},
      {"12345678", valid},
      {"\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", valid},  // three 3-byte characters
      {"\xe2\x82\xac\xe2\x82\xac", too_short},          // 6 bytes
      {std::string(1024, 'p'), valid},
      {std::string(1025, 'p'), "Master password too long (max 1024 chars, got 1025)"},
      {std::string("ab\0cd", 5), "Master password contains invalid characters (null byte)"},
      {std::string(1030, '\0'), "Master password too long (max 1024 chars, got 1030)"},
  };
  for (const auto& c : cases) {
    const Bytes bytes(c.password.begin(), c.password.end());
    const auto r = check_master_password_policy(bytes);
    EXPECT_EQ(r ? serialize_password_policy_result(*r).dump() : r.error().text(), c.expected)
        << c.password.size();
    // The gate used by creation refuses every password the answer calls invalid.
    const auto gate = require_master_password_policy(bytes);
    if (r && r->valid) {
      EXPECT_TRUE(gate);
    } else {
      ASSERT_FALSE(gate);
      EXPECT_EQ(gate.error().code(), "VALIDATION_ERROR");
      EXPECT_EQ(gate.error().text(),
                r ? "Password must be at least 8 characters." : r.error().text());
    }
  }
  // Through the dispatcher: a refusal is the Validation object, and the argument is wiped.
  auto state = std::make_shared<AppState>();
  auto answer =
      test::run_command(state, "validate_master_password_policy", {{"password", "short"}});
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.wire, too_short);
  answer = test::run_command(state, "validate_master_password_policy",
                             {{"password", std::string(1025, 'x')}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(test::error_message(answer),
            "Validation error: Master password too long (max 1024 chars, got 1025)");
}

}  // namespace
}  // namespace vk::app
