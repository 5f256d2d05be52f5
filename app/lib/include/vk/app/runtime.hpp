// The shared task runtime: a pool of worker threads for command bodies and a separate pool of
// blocking threads for heavy work (key derivation, steganography, decoding), so that heavy work
// never starves short commands. Threads start on first use.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace vk::app {

class ThreadPool {
 public:
  ThreadPool(std::size_t threads, const char* name);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void post(std::function<void()> job);

 private:
  void start_locked();
  void run();

  std::size_t size_;
  const char* name_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

class TaskRuntime {
 public:
  TaskRuntime(std::size_t workers, std::size_t blocking);

  // Starts a detached task; nothing waits for it.
  void spawn(std::function<void()> task) { workers_.post(std::move(task)); }

  // Runs heavy work on the blocking pool; the caller may wait on the future.
  template <typename F>
  auto spawn_blocking(F&& fn) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto result = task->get_future();
    blocking_.post([task] { (*task)(); });
    return result;
  }

 private:
  ThreadPool workers_;
  ThreadPool blocking_;
};

// The process's shared runtime, created on first use.
TaskRuntime& shared_runtime();

}  // namespace vk::app
