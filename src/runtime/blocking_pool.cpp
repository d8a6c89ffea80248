#include "runtime/blocking_pool.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace korva::runtime {

namespace detail {

// An idle thread waiting for a job; it lives on that thread's stack while it is on the idle list.
struct IdleThread {
  std::condition_variable wake;
  bool woken = false;
};

// Shared by the pool and its threads, so that a thread stuck in a call may outlive the pool.
struct PoolState {
  explicit PoolState(BlockingPool::Options o) : options(std::move(o)) {
    if (options.max_threads == 0) options.max_threads = 1;
    if (options.thread_name.size() > 15) options.thread_name.resize(15);
  }

  // Wakes the thread that went idle last, under the lock (its record leaves with it). Waking the most
  // recent one keeps the others idle, so that after a burst the threads beyond what the load needs retire
  // instead of taking turns at the jobs.
  bool wake_one() {
    if (idle.empty()) return false;
    IdleThread* thread = idle.back();
    idle.pop_back();
    thread->woken = true;
    thread->wake.notify_one();
    return true;
  }

  BlockingPool::Options options;
  mutable std::mutex mutex;
  std::deque<std::unique_ptr<BlockingPool::Job>> jobs;
  std::size_t threads = 0;
  std::vector<IdleThread*> idle;  // most recently idle last
  bool stopping = false;
};

namespace {

void worker(std::shared_ptr<PoolState> s) {
  std::unique_lock lock(s->mutex);
  for (;;) {
    if (!s->jobs.empty()) {
      std::unique_ptr<BlockingPool::Job> job = std::move(s->jobs.front());
      s->jobs.pop_front();
      lock.unlock();
      job->run();
      job.reset();
      lock.lock();
      continue;
    }
    if (s->stopping) break;
    IdleThread self;
    s->idle.push_back(&self);
    const bool woken =
        self.wake.wait_for(lock, s->options.keep_alive, [&] { return self.woken || s->stopping; });
    if (!self.woken) std::erase(s->idle, &self);
    if (!woken) break;  // idle for keep_alive: retire
  }
  --s->threads;
}

}  // namespace
}  // namespace detail

BlockingPool::BlockingPool() : BlockingPool(Options{}) {}

BlockingPool::BlockingPool(Options options)
    : state_(std::make_shared<detail::PoolState>(std::move(options))) {}

BlockingPool::~BlockingPool() {
  std::deque<std::unique_ptr<Job>> abandoned;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    abandoned.swap(state_->jobs);
    while (state_->wake_one()) {
    }
  }
}

void BlockingPool::enqueue(std::unique_ptr<Job> job) {
  std::unique_ptr<Job> refused;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) {
      refused = std::move(job);
    } else {
      state_->jobs.push_back(std::move(job));
      // Every queued job needs a thread of its own unless it is at the cap: a busy thread may never come
      // back.
      if (!state_->wake_one() && state_->threads < state_->options.max_threads) {
        try {
          std::thread t(detail::worker, state_);
          pthread_setname_np(t.native_handle(), state_->options.thread_name.c_str());
          t.detach();
          ++state_->threads;
        } catch (const std::system_error&) {
          // No thread could be started; an existing thread takes the job later, or none exists and it fails.
          if (state_->threads == 0) {
            refused = std::move(state_->jobs.back());
            state_->jobs.pop_back();
          }
        }
      }
    }
  }
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

std::size_t BlockingPool::idle_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle.size();
}

std::size_t BlockingPool::queued() const {
  std::lock_guard lock(state_->mutex);
  return state_->jobs.size();
}

}  // namespace korva::runtime
