#include "vk/app/runtime.hpp"

#include <pthread.h>

#include <algorithm>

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

DeadlineTimer::~DeadlineTimer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void DeadlineTimer::post_at(std::chrono::steady_clock::time_point deadline, Clock clock,
                            std::function<void()> job) {
  if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
  {
    std::lock_guard lock(mutex_);
    entries_.push_back(Entry{deadline, std::move(clock), std::move(job)});
    poked_ = true;
    if (!thread_.joinable()) {
      thread_ = std::thread([this] { run(); });
      pthread_setname_np(thread_.native_handle(), "vk-timer");
    }
  }
  wake_.notify_all();
}

void DeadlineTimer::recheck() {
  {
    std::lock_guard lock(mutex_);
    poked_ = true;
  }
  wake_.notify_all();
}

std::size_t DeadlineTimer::pending() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void DeadlineTimer::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    poked_ = false;
    std::vector<std::function<void()>> due;
    auto wait = std::chrono::steady_clock::duration::max();
    for (auto it = entries_.begin(); it != entries_.end();) {
      const auto left = it->deadline - it->clock();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        due.push_back(std::move(it->job));
        it = entries_.erase(it);
      } else {
        wait = std::min(wait, left);
        ++it;
      }
    }
    if (!due.empty()) {
      lock.unlock();
      for (auto& job : due) target_.post(std::move(job));
      lock.lock();
      continue;
    }
    if (entries_.empty()) {
      wake_.wait(lock, [this] { return stopping_ || poked_; });
    } else {
      wake_.wait_for(lock, wait, [this] { return stopping_ || poked_; });
    }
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
