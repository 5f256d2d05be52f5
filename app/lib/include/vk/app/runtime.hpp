// The shared task runtime: a pool of worker threads for command bodies and a separate pool of
// blocking threads for heavy work (key derivation, steganography, decoding), so that heavy work
// never starves short commands. Threads start on first use.
#pragma once

#include <chrono>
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

// One thread that posts jobs to a pool once their deadline on the monotonic clock has come. Each
// job names the clock it is measured on (tests hand in a clock they move by hand and then call
// `recheck`); the thread sleeps on the real steady clock for what that clock says is left, so a
// clock moved by hand is seen no later than its next recheck.
class DeadlineTimer {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit DeadlineTimer(ThreadPool& target) : target_(target) {}
  ~DeadlineTimer();
  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;

  void post_at(std::chrono::steady_clock::time_point deadline, Clock clock,
               std::function<void()> job);
  // Looks at every pending deadline again now.
  void recheck();
  [[nodiscard]] std::size_t pending();

 private:
  struct Entry {
    std::chrono::steady_clock::time_point deadline;
    Clock clock;
    std::function<void()> job;
  };
  void run();

  ThreadPool& target_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Entry> entries_;
  std::thread thread_;
  bool stopping_ = false;
  bool poked_ = false;
};

class TaskRuntime {
 public:
  TaskRuntime(std::size_t workers, std::size_t blocking);

  // Runs `job` as a task once `clock` has reached `deadline`; no thread waits meanwhile.
  void spawn_at(std::chrono::steady_clock::time_point deadline, DeadlineTimer::Clock clock,
                std::function<void()> job) {
    timer_.post_at(deadline, std::move(clock), std::move(job));
  }
  [[nodiscard]] DeadlineTimer& timer() { return timer_; }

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
  DeadlineTimer timer_{workers_};
};

// The process's shared runtime, created on first use.
TaskRuntime& shared_runtime();

}  // namespace vk::app
