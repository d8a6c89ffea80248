#include "runtime/blocking_pool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace korva::runtime {

namespace detail {

// How long a thread that has just gone idle watches for a hand-over before it sleeps. Sleeping and being
// woken costs a futex call on either side and two context switches (20 to 30 us of CPU on a virtual
// machine), so under a steady stream of jobs, where the next one comes within microseconds, watching is
// cheaper. A thread whose last hand-over came later than this sleeps at once, so sparse jobs cost no
// watching. Never on a single processor, where the watching thread would only keep the one that is to hand
// it a job from running.
constexpr std::chrono::microseconds kWatch{20};

// Where an idle thread waits for the job handed to it. It lives on its thread's stack for the thread's
// whole life; a thread that was taken off the idle list leaves only after its hand-over arrived, and the
// hand-over happens under `mutex`, so the record never goes while a caller still touches it.
struct Parking {
  std::mutex mutex;
  std::condition_variable wake;
  std::atomic<bool> handed{false};                  // a hand-over arrived (set under mutex)
  std::unique_ptr<BlockingPool::Job> job;           // the job handed over; none when the pool stops
  std::chrono::steady_clock::time_point handed_at;  // guarded by mutex
  bool watch = true;  // the last hand-over came within kWatch (owner thread only)

  void hand(std::unique_ptr<BlockingPool::Job> j) {
    std::lock_guard lock(mutex);
    job = std::move(j);
    handed_at = std::chrono::steady_clock::now();
    handed.store(true, std::memory_order_release);
    wake.notify_one();
  }

  // The job handed over within `limit` (with `came` true), or nothing when none came.
  std::unique_ptr<BlockingPool::Job> wait_for(std::chrono::milliseconds limit, bool& came) {
    const auto idle_since = std::chrono::steady_clock::now();
    if (watch && watch_for(idle_since + kWatch)) {
      came = true;
    } else {
      std::unique_lock lock(mutex);
      came = wake.wait_for(lock, limit, [&] { return handed.load(std::memory_order_relaxed); });
      watch = came && handed_at - idle_since <= kWatch;
    }
    std::lock_guard lock(mutex);
    return take_locked(came);
  }

  std::unique_ptr<BlockingPool::Job> wait() {
    std::unique_lock lock(mutex);
    wake.wait(lock, [&] { return handed.load(std::memory_order_relaxed); });
    return take_locked(true);
  }

 private:
  static bool watching_helps() {
    static const bool several = std::thread::hardware_concurrency() > 1;
    return several;
  }

  // Whether a hand-over arrives before `until`.
  bool watch_for(std::chrono::steady_clock::time_point until) const {
    if (!watching_helps()) return false;
    for (unsigned i = 1;; ++i) {
      if (handed.load(std::memory_order_acquire)) return true;
      cpu_relax();
      if (i % 16 == 0 && std::chrono::steady_clock::now() >= until) return false;
    }
  }

  std::unique_ptr<BlockingPool::Job> take_locked(bool came) {
    if (!came) return nullptr;
    handed.store(false, std::memory_order_relaxed);
    return std::move(job);
  }
};

// Shared by the pool and its threads, so that a thread stuck in a call may outlive the pool.
struct PoolState {
  explicit PoolState(BlockingPool::Options o) : options(std::move(o)) {
    if (options.max_threads == 0) options.max_threads = 1;
    if (options.thread_name.size() > 15) options.thread_name.resize(15);
  }

  BlockingPool::Options options;
  mutable std::mutex mutex;
  // Jobs left for the threads on their way back from their jobs, and beyond max_threads busy threads.
  std::deque<std::unique_ptr<BlockingPool::Job>> jobs;
  std::size_t threads = 0;     // started and not yet ended
  std::vector<Parking*> idle;  // most recently idle last
  bool stopping = false;
  // Threads whose job has returned and that are on their way to look at `jobs`; each takes one queued job
  // (or none) once it holds the mutex. Raised without the mutex, lowered under it.
  std::atomic<std::size_t> returning{0};
};

namespace {

// Ends the calling thread's membership; under the mutex.
std::unique_ptr<BlockingPool::Job> leave(PoolState& s) {
  --s.threads;
  return nullptr;
}

// The thread's next job: a queued one, or one handed over while it waits idle; nothing when it is to end
// (it no longer counts among the pool's threads then).
std::unique_ptr<BlockingPool::Job> next_job(PoolState& s, Parking& parking) {
  std::unique_lock lock(s.mutex);
  s.returning.fetch_sub(1, std::memory_order_relaxed);
  if (!s.jobs.empty()) {
    std::unique_ptr<BlockingPool::Job> job = std::move(s.jobs.front());
    s.jobs.pop_front();
    return job;
  }
  if (s.stopping) return leave(s);
  s.idle.push_back(&parking);
  lock.unlock();
  bool came = false;
  std::unique_ptr<BlockingPool::Job> job = parking.wait_for(s.options.keep_alive, came);
  if (!came) {
    lock.lock();
    if (const auto it = std::find(s.idle.begin(), s.idle.end(), &parking); it != s.idle.end()) {
      s.idle.erase(it);  // idle for keep_alive: retire
      return leave(s);
    }
    // Taken off the idle list just as the time ran out: the hand-over is on its way.
    lock.unlock();
    job = parking.wait();
  }
  if (job) return job;
  lock.lock();  // handed nothing: the pool is stopping
  return leave(s);
}

void worker(std::shared_ptr<PoolState> s, BlockingPool::Job* first) {
  Parking parking;
  for (std::unique_ptr<BlockingPool::Job> job(first); job; job = next_job(*s, parking)) {
    job->run();
    job.reset();
    s->returning.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace
}  // namespace detail

BlockingPool::BlockingPool() : BlockingPool(Options{}) {}

BlockingPool::BlockingPool(Options options)
    : state_(std::make_shared<detail::PoolState>(std::move(options))) {}

BlockingPool::~BlockingPool() {
  std::deque<std::unique_ptr<Job>> abandoned;
  std::vector<detail::Parking*> idle;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    abandoned.swap(state_->jobs);
    idle.swap(state_->idle);
  }
  for (detail::Parking* parking : idle) parking->hand(nullptr);
}

void BlockingPool::enqueue(std::unique_ptr<Job> job) {
  detail::PoolState& s = *state_;
  detail::Parking* parking = nullptr;
  {
    std::lock_guard lock(s.mutex);
    if (s.stopping) return;  // the job is dropped unrun, outside the lock
    // A thread on its way back from its job takes a queued job without being woken; beyond those, every
    // job needs a thread of its own unless the pool is at its cap: a busy thread may never come back.
    if (s.jobs.size() < s.returning.load(std::memory_order_relaxed) ||
        (s.idle.empty() && s.threads >= s.options.max_threads)) {
      s.jobs.push_back(std::move(job));
      return;
    }
    if (!s.idle.empty()) {
      parking = s.idle.back();
      s.idle.pop_back();
    } else {
      ++s.threads;  // started outside the lock, so that the other threads need not wait for it
    }
  }
  if (parking == nullptr) {
    if (start_thread(job)) return;
    // No thread could be started: an existing thread takes the job later, or none exists and it fails.
    std::lock_guard lock(s.mutex);
    --s.threads;
    if (s.threads == 0 || s.stopping) return;
    if (s.idle.empty()) {
      s.jobs.push_back(std::move(job));
      return;
    }
    parking = s.idle.back();  // a thread went idle meanwhile
    s.idle.pop_back();
  }
  parking->hand(std::move(job));
}

bool BlockingPool::start_thread(std::unique_ptr<Job>& job) {
  try {
    std::thread t(detail::worker, state_, job.get());
    (void)job.release();  // the thread owns it now
    pthread_setname_np(t.native_handle(), state_->options.thread_name.c_str());
    t.detach();
    return true;
  } catch (const std::system_error&) {
    return false;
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
