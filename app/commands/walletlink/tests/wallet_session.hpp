// What the wallet command tests share: the committed account exports and a fixture with a real
// login picture session (an empty vault, the carrier services of the tests).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "vk/test/login_session.hpp"
#include "vk/test/temp_dir.hpp"

namespace vk::app::test {

inline nlohmann::json wallet_exports() {
  std::ifstream in(std::string(VK_SOURCE_DIR) + "/tests/vectors/walletlink/exports.json");
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

class WalletSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_carrier_services(vk::test::test_carrier_services());
    picture_ = dir_ / "login.png";
    vk::test::create_login_picture(picture_, {}, {});
    state_ = std::make_shared<AppState>();
    vk::test::open_login_session(*state_, picture_, {}, {});
  }
  void TearDown() override { install_carrier_services(vk::test::test_carrier_services()); }

  vk::test::TempDir dir_;
  std::filesystem::path picture_;
  std::shared_ptr<AppState> state_;
};

}  // namespace vk::app::test
