// Runs command bodies the way the dispatcher does and records their single answer.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "vk/app/dispatch.hpp"
#include "vk/app/registry.hpp"

namespace vk::app::test {

struct Answer {
  bool ok = false;
  nlohmann::ordered_json value;
  std::string wire;  // the value as it goes on the wire (key order kept)
  bool secret = false;
  bool args_error = false;  // a plain text, not the {code, message} object
};

class RecordingResponder : public CommandResponder {
 public:
  Answer answer;
  int count = 0;

 protected:
  void deliver(bool ok, nlohmann::ordered_json value) override {
    ++count;
    answer.ok = ok;
    answer.wire = value.dump();
    answer.secret = carries_secret();
    answer.args_error = !ok && value.is_string();
    answer.value = std::move(value);
  }
};

inline Answer run_command(const std::shared_ptr<AppState>& state, const std::string& name,
                          nlohmann::json args) {
  install_commands();
  const CommandSpec* command = find_command(name);
  EXPECT_NE(command, nullptr) << name;
  if (command == nullptr) return {};
  auto responder = std::make_shared<RecordingResponder>();
  CommandContext ctx{name, Args(name, std::move(args)), state, nullptr, responder};
  run_command_body(command->body, ctx);
  EXPECT_EQ(responder->count, 1) << name;
  return responder->answer;
}

inline std::string error_message(const Answer& a) {
  if (a.ok || !a.value.is_object()) return a.ok ? "" : a.value.dump();
  return a.value.value("message", std::string());
}

}  // namespace vk::app::test
