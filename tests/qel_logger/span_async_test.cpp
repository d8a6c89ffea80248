#include "qel_logger/span_async.h"

#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <future>
#include <thread>

#include "qel_logger/subscriber.h"

namespace korva::qel_logger {
namespace {

// Keeps the names of the enclosing spans of every event, innermost first.
class ScopeRecorder : public Output {
 public:
  bool enabled(Level, std::string_view) const override { return true; }
  void on_event(const Event& event) override {
    std::string chain;
    for (const SpanData* s = event.scope; s != nullptr; s = s->parent.get())
      chain += std::string(s->name) + "<";
    std::lock_guard lock(mutex_);
    seen_.emplace_back(std::string(event.message), chain);
  }
  std::vector<std::pair<std::string, std::string>> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> seen_;
};

// A coroutine that enters a child span, suspends on one thread and resumes on another.
asio::awaitable<int> handler(asio::steady_timer& timer, std::atomic<bool>& suspended, std::thread::id& before,
                             std::thread::id& after) {
  auto child = KORVA_TRACE_SPAN("momo_source", "process_effect");
  auto entered = child.enter();
  KORVA_INFO("momo_source", "before");
  before = std::this_thread::get_id();
  suspended = true;
  asio::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  after = std::this_thread::get_id();
  KORVA_INFO("momo_source", "after");
  EXPECT_EQ(Span::current().data(), child.data());
  co_return 42;
}

TEST(SpanAsync, SpansFollowACoroutineAcrossSuspensionAndThreads) {
  auto recorder = std::make_shared<ScopeRecorder>();
  auto sub = std::make_shared<Subscriber>();
  sub->outputs.push_back(recorder);
  install(sub);

  asio::io_context ctx;
  asio::steady_timer timer(ctx, std::chrono::hours(1));
  std::atomic<bool> suspended{false};
  std::thread::id before, after;
  std::atomic<int> result{0};
  auto outer = [&]() -> asio::awaitable<void> {
    const int r =
        co_await in_span(KORVA_TRACE_SPAN("probe", "on_command"), handler(timer, suspended, before, after));
    KORVA_INFO("probe", "outside");
    result = r;
  };
  asio::co_spawn(ctx, outer(), asio::detached);

  // The first thread runs the coroutine until it waits on the timer, then stays alive (so that its id
  // cannot be reused) while a second thread resumes the coroutine.
  std::promise<void> first_ran, second_ran;
  std::thread first([&] {
    while (!suspended) ctx.poll();
    ctx.poll();
    // What the first thread runs afterwards must not find the suspended coroutine's spans.
    EXPECT_FALSE(Span::current());
    KORVA_INFO("other", "first thread, later");
    first_ran.set_value();
    second_ran.get_future().wait();
  });
  first_ran.get_future().wait();
  std::thread second([&] {
    ctx.restart();
    timer.cancel();
    ctx.run();
  });
  second.join();
  second_ran.set_value();
  first.join();
  uninstall();

  EXPECT_EQ(result, 42);
  EXPECT_NE(before, after) << "the coroutine must have changed threads";
  const auto seen = recorder->seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], std::make_pair(std::string("before"), std::string("process_effect<on_command<")));
  EXPECT_EQ(seen[1], std::make_pair(std::string("first thread, later"), std::string("")));
  EXPECT_EQ(seen[2], std::make_pair(std::string("after"), std::string("process_effect<on_command<")));
  EXPECT_EQ(seen[3], std::make_pair(std::string("outside"), std::string("")));
}

TEST(SpanAsync, ExceptionsPassThroughAndTheSpanIsLeft) {
  auto sub = std::make_shared<Subscriber>();
  sub->outputs.push_back(std::make_shared<ScopeRecorder>());
  install(sub);
  asio::io_context ctx;
  bool caught = false;
  auto failing = []() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  };
  auto outer = [&]() -> asio::awaitable<void> {
    try {
      co_await in_span(KORVA_TRACE_SPAN("probe", "on_info_request"), failing());
    } catch (const std::runtime_error&) {
      caught = true;
    }
    EXPECT_FALSE(Span::current());
  };
  asio::co_spawn(ctx, outer(), asio::detached);
  ctx.run();
  uninstall();
  EXPECT_TRUE(caught);
  EXPECT_FALSE(Span::current());
}

TEST(SpanAsync, SpawnInSpanGivesTheTaskItsSpan) {
  auto recorder = std::make_shared<ScopeRecorder>();
  auto sub = std::make_shared<Subscriber>();
  sub->outputs.push_back(recorder);
  install(sub);
  asio::io_context ctx;
  auto task = []() -> asio::awaitable<void> {
    co_await asio::post(asio::use_awaitable);
    KORVA_INFO("scheduler", "tick");
  };
  spawn_in_span(ctx.get_executor(), KORVA_TRACE_SPAN("scheduler", "on_tick"), task(), asio::detached);
  KORVA_INFO("scheduler", "spawner");
  ctx.run();
  uninstall();
  const auto seen = recorder->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(std::string("spawner"), std::string("")));
  EXPECT_EQ(seen[1], std::make_pair(std::string("tick"), std::string("on_tick<")));
}

}  // namespace
}  // namespace korva::qel_logger

namespace korva::qel_logger {
namespace {

// Without the carrier, a guard may be dropped on another thread than the one it entered on: the first
// thread must not keep the span for ever.
TEST(SpanAsync, GuardDroppedOnAnotherThreadLeavesTheFirstThreadsStack) {
  auto sub = std::make_shared<Subscriber>();
  sub->outputs.push_back(std::make_shared<ScopeRecorder>());
  install(sub);
  auto span = KORVA_TRACE_SPAN("probe", "on_event");
  auto guard = std::make_unique<SpanGuard>(span.enter());
  EXPECT_EQ(Span::current().data(), span.data());
  std::thread([&] { guard.reset(); }).join();
  EXPECT_FALSE(Span::current());
  uninstall();
}

}  // namespace
}  // namespace korva::qel_logger

namespace korva::qel_logger {
namespace {

// Tasks spawned from a task share its span stack and may run at once on several threads: every span they
// enter is left again, and the spawning task finds its own span on top afterwards.
TEST(SpanAsync, TasksSharingAStackOnManyThreadsLeaveItConsistent) {
  auto sub = std::make_shared<Subscriber>();
  sub->outputs.push_back(std::make_shared<ScopeRecorder>());
  install(sub);
  asio::io_context ctx;
  std::atomic<int> done{0};
  std::atomic<bool> parent_ok{false};
  auto child = [&](int n) -> asio::awaitable<void> {
    {
      auto span = KORVA_TRACE_SPAN("publisher", "publish", {"n", n});
      auto entered = span.enter();
      for (int i = 0; i < 20; ++i) co_await asio::post(asio::use_awaitable);
    }
    // Counted only once the span is left: the parent reads the stack as soon as the last child counts.
    ++done;
  };
  auto parent = [&]() -> asio::awaitable<void> {
    auto span = KORVA_TRACE_SPAN("publisher", "send_packed");
    auto entered = span.enter();
    auto ex = co_await asio::this_coro::executor;
    for (int n = 0; n < 8; ++n) asio::co_spawn(ex, child(n), asio::detached);
    asio::steady_timer timer(ex);
    while (done < 8) {
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::use_awaitable);
    }
    parent_ok = Span::current().data() == span.data();
  };
  asio::co_spawn(task_executor(ctx.get_executor()), parent(), asio::detached);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { ctx.run(); });
  for (auto& th : threads) th.join();
  uninstall();
  EXPECT_EQ(done, 8);
  EXPECT_TRUE(parent_ok);
}

}  // namespace
}  // namespace korva::qel_logger
