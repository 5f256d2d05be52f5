// The generator and strength check commands through their bodies.
#include <gtest/gtest.h>

#include <cmath>

#include "vk/app/dispatch.hpp"
#include "vk/app/registry.hpp"

namespace vk::app {
namespace {

using json = nlohmann::json;

struct Answer {
  bool ok = false;
  nlohmann::ordered_json value;
  std::string wire;
  bool secret = false;
};

class Recorder : public CommandResponder {
 public:
  Answer answer;

 protected:
  void deliver(bool ok, nlohmann::ordered_json value) override {
    answer = {ok, value, value.dump(), carries_secret()};
  }
};

Answer run(const std::string& name, json args) {
  auto responder = std::make_shared<Recorder>();
  CommandContext ctx{name, Args(name, std::move(args)), std::make_shared<AppState>(), nullptr,
                     responder};
  install_commands();
  run_command_body(find_command(name)->body, ctx);
  return responder->answer;
}

json password_request(json length, bool upper = true, bool lower = true, bool numbers = true,
                      bool symbols = true) {
  return {{"request",
           {{"length", length},
            {"includeUppercase", upper},
            {"includeLowercase", lower},
            {"includeNumbers", numbers},
            {"includeSymbols", symbols}}}};
}

TEST(GeneratePasswordCommand, LengthsAndArgumentErrors) {
  for (int length : {8, 128}) {
    auto a = run("generate_password", password_request(length));
    ASSERT_TRUE(a.ok);
    EXPECT_TRUE(a.secret);
    EXPECT_EQ(a.value.get<std::string>().size(), static_cast<std::size_t>(length));
  }
  for (int length : {7, 129}) {
    auto a = run("generate_password", password_request(length));
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.value["message"],
              "Validation error: Password length must be between 8 and 128 characters");
  }
  const std::pair<json, std::string> refused[] = {
      {-1, "invalid value: integer `-1`, expected u32"},
      {12.5, "invalid type: floating point `12.5`, expected u32"},
      {true, "invalid type: boolean `true`, expected u32"},
      {4294967296LL, "invalid value: integer `4294967296`, expected u32"},
  };
  for (const auto& [length, reason] : refused) {
    auto a = run("generate_password", password_request(length));
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.value, "invalid args `request` for command `generate_password`: " + reason);
  }
  auto missing = run("generate_password", {{"request", {{"length", 12}}}});
  EXPECT_EQ(missing.value,
            "invalid args `request` for command `generate_password`: missing field "
            "`includeUppercase`");
  auto symbols = run("generate_password", password_request(128, false, false, false, true));
  for (char c : symbols.value.get<std::string>()) {
    EXPECT_NE(std::string_view("!@#$%^&*()_+-=[]{}|;:,.<>?").find(c), std::string_view::npos);
  }
}

json passphrase_request(json words, bool number, json separator = "absent") {
  json request = {{"wordCount", words}, {"capitalize", false}, {"includeNumber", number}};
  if (separator != "absent") request["separator"] = separator;
  return {{"request", request}};
}

TEST(GeneratePassphraseCommand, RulesAndRefusals) {
  auto four = run("generate_passphrase", passphrase_request(4, true));
  EXPECT_EQ(four.value["code"], "INTERNAL_ERROR");
  EXPECT_FALSE(run("generate_passphrase", passphrase_request(5, false)).ok);
  auto five = run("generate_passphrase", passphrase_request(5, true));
  ASSERT_TRUE(five.ok);
  EXPECT_TRUE(five.secret);
  const std::string phrase = five.value;
  EXPECT_EQ(std::count(phrase.begin(), phrase.end(), '-'), 5);
  auto nulled = run("generate_passphrase", passphrase_request(6, false, nullptr));
  const std::string nulled_phrase = nulled.value;
  EXPECT_EQ(std::count(nulled_phrase.begin(), nulled_phrase.end(), '-'), 5);
  EXPECT_TRUE(run("generate_passphrase", passphrase_request(6, false, "12345678")).ok);
  auto nine = run("generate_passphrase", passphrase_request(6, false, "\u20ac\u20ac\u20ac"));
  EXPECT_EQ(nine.value["message"],
            "Validation error: Passphrase separator too long (max 8 chars, got 9)");
  auto nul = run("generate_passphrase", passphrase_request(6, false, std::string("a\0b", 3)));
  EXPECT_EQ(nul.value["message"],
            "Validation error: Passphrase separator contains invalid characters (null byte)");
  EXPECT_EQ(run("generate_passphrase", passphrase_request(6, false, "")).value["code"],
            "INTERNAL_ERROR");
  EXPECT_EQ(run("generate_passphrase", passphrase_request(-1, true)).value,
            "invalid args `request` for command `generate_passphrase`: invalid value: integer "
            "`-1`, expected u32");
  auto hundred = run("generate_passphrase", passphrase_request(100, false, " "));
  const std::string long_phrase = hundred.value;
  EXPECT_EQ(std::count(long_phrase.begin(), long_phrase.end(), ' '), 23);
}

TEST(CheckStrengthCommand, Reports) {
  auto password = run("check_strength", {{"password", "password"}});
  ASSERT_TRUE(password.ok);
  EXPECT_EQ(password.value["score"], 2);
  EXPECT_EQ(password.value["label"], "Weak");
  EXPECT_NEAR(password.value["entropyBits"].get<double>(), 37.6, 0.05);
  EXPECT_EQ(password.value["feedback"],
            json::array({"Common password detected -- please choose a unique one"}));
  std::vector<std::string> keys;
  for (auto it = password.value.begin(); it != password.value.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"score", "label", "feedback", "entropyBits",
                                            "crackTimeDisplay"}));

  auto strong = run("check_strength", {{"password", "aB3!aB3!xY7?xY7?"}});
  EXPECT_EQ(strong.value["score"], 7);
  EXPECT_EQ(strong.value["label"], "Very strong");
  EXPECT_EQ(strong.value["crackTimeDisplay"], "Centuries");
  auto accents = run("check_strength", {{"password", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"}});
  EXPECT_EQ(accents.value["score"], 3);
  EXPECT_NEAR(accents.value["entropyBits"].get<double>(), 12 * std::log2(26.0), 1e-9);
  auto twelve = run("check_strength", {{"password", "abcxyzmnopqr"}});
  EXPECT_EQ(twelve.value["feedback"],
            json::array({"Too weak (56 bits entropy, minimum 60 required)"}));
  auto empty = run("check_strength", {{"password", ""}});
  EXPECT_EQ(empty.wire,
            R"({"score":0,"label":"Weak","feedback":["Password must be at least 12 characters"],)"
            R"("entropyBits":0.0,"crackTimeDisplay":"Seconds to minutes"})");

  EXPECT_TRUE(run("check_strength", {{"password", std::string(1024, 'x')}}).ok);
  EXPECT_EQ(run("check_strength", {{"password", std::string(1025, 'x')}}).value["message"],
            "Validation error: Password too long (max 1024 chars, got 1025)");
  EXPECT_EQ(run("check_strength", {{"password", std::string("a\0b", 3)}}).value["message"],
            "Validation error: Password contains invalid characters (null byte)");
  auto long_one = run("check_strength", {{"password", std::string(200, 'x') + "Y1!"}});
  EXPECT_EQ(long_one.value["feedback"], json::array({"Password is too long (max 128 characters)"}));
  EXPECT_TRUE(run("check_strength", {{"password", 5}})
                  .value.get<std::string>()
                  .starts_with("invalid args `password` for command `check_strength`: "));
}

}  // namespace
}  // namespace vk::app
