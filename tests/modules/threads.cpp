/*
 * Runs callback senders on threads of the module's own. A body is counted as running, under the
 * shared mutex, before its thread starts and counted out when it returns, so
 * TestModule_JoinThreads can wait for zero and then join. Messages go out through send_counted,
 * which keeps the total that tests read.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "modules/module_state.h"
#include "modules/module_threads.h"

namespace korva::test_modules {
namespace {

constexpr int kBurstThreads = 4;
constexpr int kMessagesPerThread = 250;

struct Threads {
  std::mutex mutex;
  std::condition_variable finished;
  std::vector<std::thread> threads;
  int running = 0;
  std::atomic<std::size_t> sent{0};
};

// Never destroyed: a std::thread still joinable at destruction would end the process.
Threads& threads() {
  static Threads* t = new Threads;
  return *t;
}

void start(std::function<void()> body) {
  std::lock_guard lock(threads().mutex);
  ++threads().running;
  // The new thread needs this same lock to count itself out, so its handle is in the vector before
  // the count can drop to zero.
  threads().threads.emplace_back([body = std::move(body)] {
    body();
    std::lock_guard lock(threads().mutex);
    --threads().running;
    threads().finished.notify_all();
  });
}

void send_counted(const Wire& message) {
  send(message);
  threads().sent.fetch_add(1);
}

}  // namespace

void start_greeting() {
  start([] { send_counted(runtime_log(6, "hello from a module thread")); });
}

void start_burst(std::function<Wire()> make) {
  for (int t = 0; t < kBurstThreads; ++t) {
    start([make] {
      for (int i = 0; i < kMessagesPerThread; ++i) send_counted(make());
    });
  }
}

}  // namespace korva::test_modules

using korva::test_modules::threads;

KORVA_MODULE_EXPORT int32_t TestModule_JoinThreads(int32_t timeout_ms) {
  std::vector<std::thread> done;
  {
    std::unique_lock lock(threads().mutex);
    if (!threads().finished.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                     [] { return threads().running == 0; })) {
      return -1;
    }
    // Emptying the shared vector means a second call has no thread to join twice.
    done.swap(threads().threads);
  }
  for (std::thread& thread : done) thread.join();
  return 0;
}

KORVA_MODULE_EXPORT size_t TestModule_ThreadMessagesSent(void) { return threads().sent.load(); }
