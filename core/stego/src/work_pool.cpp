#include "work_pool.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vk::stego::detail {
namespace {

constexpr unsigned kMaxThreads = 16;

struct Job {
  const std::function<void(std::size_t)>* task = nullptr;
  std::size_t count = 0;
  unsigned helpers_wanted = 0;  // workers that may join besides the caller
  std::atomic<std::size_t> next{0};
  std::size_t finished = 0;  // guarded by the pool's mutex
  unsigned helpers = 0;      // guarded by the pool's mutex
};

// Runs tasks of the job until none is left; returns how many it ran.
std::size_t drain(Job& job) {
  std::size_t ran = 0;
  for (;;) {
    const std::size_t i = job.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= job.count) return ran;
    (*job.task)(i);
    ++ran;
  }
}

class Pool {
 public:
  static Pool& instance() {
    // Never destroyed: workers may still be parked when the program exits.
    static Pool* pool = new Pool();
    return *pool;
  }

  void run(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& task) {
    auto job = std::make_shared<Job>();
    job->task = &task;
    job->count = count;
    job->helpers_wanted = std::min<unsigned>(threads - 1, static_cast<unsigned>(count - 1));
    {
      std::lock_guard lock(mutex_);
      start_workers_locked(job->helpers_wanted);
      jobs_.push_back(job);
    }
    wake_.notify_all();
    const std::size_t ran = drain(*job);
    std::unique_lock lock(mutex_);
    job->finished += ran;
    // No worker joins once every task is taken; the job leaves the queue before it is waited on.
    std::erase(jobs_, job);
    done_.wait(lock, [&] { return job->finished == job->count; });
  }

 private:
  Pool() = default;

  void start_workers_locked(unsigned wanted) {
    const unsigned cap = pool_threads() - 1;
    while (workers_ < std::min(wanted, cap)) {
      std::thread([this] { work(); }).detach();
      ++workers_;
    }
  }

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      std::shared_ptr<Job> job;
      wake_.wait(lock, [&] {
        for (auto& j : jobs_) {
          if (j->helpers < j->helpers_wanted &&
              j->next.load(std::memory_order_relaxed) < j->count) {
            job = j;
            return true;
          }
        }
        return false;
      });
      ++job->helpers;
      lock.unlock();
      const std::size_t ran = drain(*job);
      lock.lock();
      --job->helpers;
      job->finished += ran;
      if (job->finished == job->count) done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<std::shared_ptr<Job>> jobs_;
  unsigned workers_ = 0;
};

}  // namespace

unsigned pool_threads() noexcept {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores, 1u, kMaxThreads);
}

void parallel_for(std::size_t count, unsigned threads,
                  const std::function<void(std::size_t)>& task) {
  if (count == 0) return;
  threads = std::clamp(threads, 1u, pool_threads());
  if (threads == 1 || count == 1) {
    for (std::size_t i = 0; i < count; ++i) task(i);
    return;
  }
  Pool::instance().run(count, threads, task);
}

}  // namespace vk::stego::detail
