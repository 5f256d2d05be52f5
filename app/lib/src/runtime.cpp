#include "vk/app/runtime.hpp"

#include <pthread.h>

namespace vk::app {

ThreadPool::ThreadPool(std::size_t threads, const char* name)
    : size_(threads == 0 ? 1 : threads), name_(name) {}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void ThreadPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (threads_.empty()) start_locked();
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
}

void ThreadPool::start_locked() {
  for (std::size_t i = 0; i < size_; ++i) {
    threads_.emplace_back([this] { run(); });
    pthread_setname_np(threads_.back().native_handle(), name_);
  }
}

void ThreadPool::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

TaskRuntime::TaskRuntime(std::size_t workers, std::size_t blocking)
    : workers_(workers, "vk-worker"), blocking_(blocking, "vk-blocking") {}

TaskRuntime& shared_runtime() {
  // Never destroyed: detached tasks may still run while the process ends.
  static auto* runtime = new TaskRuntime(4, 4);
  return *runtime;
}

}  // namespace vk::app
