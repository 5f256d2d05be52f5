// The benches' way into the command table: one call through a fresh dispatcher, waited for.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "vk/app/dispatch.hpp"
#include "vk/app/registry.hpp"
#include "vk/app/runtime.hpp"

namespace vk::bench {

class CommandWaiter : public vk::app::CommandResponder {
 public:
  std::pair<bool, nlohmann::ordered_json> wait() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return done_; });
    return {ok_, value_};
  }

 protected:
  void deliver(bool ok, nlohmann::ordered_json value) override {
    std::lock_guard lock(mutex_);
    ok_ = ok;
    value_ = std::move(value);
    done_ = true;
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  bool done_ = false;
  bool ok_ = false;
  nlohmann::ordered_json value_;
};

// Runs command `name` with `args` and gives whether it succeeded and its answer.
inline std::pair<bool, nlohmann::ordered_json> call(
    const std::shared_ptr<vk::app::AppState>& state, const std::string& name,
    nlohmann::json args) {
  auto waiter = std::make_shared<CommandWaiter>();
  vk::app::install_commands();
  vk::app::Dispatcher dispatcher(state, nullptr, vk::app::shared_runtime());
  dispatcher.invoke(vk::app::CommandCall{name, std::move(args), false, waiter});
  return waiter->wait();
}

}  // namespace vk::bench
