// Runs an update command body and waits for its answer, which comes from the blocking pool.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>

#include "vk/app/dispatch.hpp"

namespace vk::app::update_test {

using nlohmann::json;

struct Answer {
  bool ok = false;
  nlohmann::ordered_json value;
};

// Answers arrive from the blocking pool: the responder fulfils a promise.
class AwaitedResponder : public CommandResponder {
 public:
  std::promise<Answer> promise;

 protected:
  void deliver(bool ok, nlohmann::ordered_json value) override {
    promise.set_value(Answer{ok, std::move(value)});
  }
};

class NoApp : public AppHandle {
 public:
  std::atomic<int> exits{0};
  void emit(std::string_view, nlohmann::json) override {}
  void request_exit(int) override { ++exits; }
  [[noreturn]] void restart() override { std::abort(); }
};

inline Answer run(void (*body)(CommandContext&), const std::shared_ptr<AppState>& state,
                  const std::shared_ptr<AppHandle>& app = std::make_shared<NoApp>(),
                  json args = json::object()) {
  auto responder = std::make_shared<AwaitedResponder>();
  auto future = responder->promise.get_future();
  CommandContext ctx{"update", Args("update", std::move(args), false), state, app, responder, {}};
  body(ctx);
  EXPECT_EQ(future.wait_for(std::chrono::seconds(300)), std::future_status::ready);
  return future.get();
}

inline std::string error_code(const Answer& a) {
  return a.value.is_object() && a.value.contains("code") ? a.value["code"].get<std::string>() : "";
}
inline std::string error_message(const Answer& a) {
  return a.value.is_object() && a.value.contains("message") ? a.value["message"].get<std::string>()
                                                             : "";
}

}  // namespace vk::app::update_test
