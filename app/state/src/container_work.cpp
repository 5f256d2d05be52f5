#include "vk/app/container_work.hpp"

#include <condition_variable>
#include <map>
#include <mutex>

namespace vk::app {
namespace {

// Running work by state. Kept here rather than in the state so that the record stays small; an
// entry lives only while work runs, and the work holds its state alive.
struct Registry {
  std::mutex mutex;
  std::condition_variable idle;
  std::map<const AppState*, std::uint32_t> running;
};

Registry& registry() {
  static Registry r;
  return r;
}

#ifdef VORNAKITE_TEST_HOOKS
std::mutex g_hook_mutex;
std::function<void(AppState&, std::uint64_t)>& hook_slot() {
  static std::function<void(AppState&, std::uint64_t)> hook;
  return hook;
}
#endif

}  // namespace

namespace {

void run_hook([[maybe_unused]] AppState& state, [[maybe_unused]] std::uint64_t chunks) {
#ifdef VORNAKITE_TEST_HOOKS
  std::function<void(AppState&, std::uint64_t)> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = hook_slot();
  }
  if (hook) hook(state, chunks);
#endif
}

}  // namespace

ContainerWork::ContainerWork(AppState& state, std::uint64_t epoch) : state_(state), epoch_(epoch) {
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    ++r.running[&state_];
  }
  run_hook(state_, 0);
}

ContainerWork::~ContainerWork() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.running.find(&state_); it != r.running.end() && --it->second == 0) {
    r.running.erase(it);
  }
  r.idle.notify_all();
}

bool ContainerWork::stop_requested() const {
  return state_.hidden_vault_session_epoch.load() != epoch_;
}


bool ContainerWork::stop_between_chunks() {
  ++chunks_;
  run_hook(state_, chunks_);
  return stop_requested();
}

void ContainerWork::saved() {
  run_hook(state_, kSavedChunks);
}

bool wait_for_container_work(AppState& state, std::chrono::nanoseconds limit) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  return r.idle.wait_for(lock, limit, [&] { return !r.running.contains(&state); });
}

#ifdef VORNAKITE_TEST_HOOKS
void set_container_work_hook(std::function<void(AppState&, std::uint64_t)> hook) {
  std::lock_guard lock(g_hook_mutex);
  hook_slot() = std::move(hook);
}
#endif

}  // namespace vk::app
