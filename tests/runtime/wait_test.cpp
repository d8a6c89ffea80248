#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "runtime/cancellation.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "runtime/select.h"
#include "runtime/time.h"
#include "runtime/watch.h"

namespace korva::runtime {
namespace {

using namespace std::chrono_literals;

// A select cancelled through asio while foreign threads wake it: throws operation_aborted, consumes
// nothing, and the next select on the same inputs still gets every wake.
TEST(WaitReview, SelectCancelledThroughAsioRacingForeignWakes) {
  Runtime rt(1);  // one io thread: the signal is emitted where the coroutine runs; the wakes are foreign
  for (int round = 0; round < 300; ++round) {
    auto [tx, rx] = make_channel<int>(4);
    auto [wtx, wrx] = make_watch<int>(0);
    CancellationToken left_out;
    asio::cancellation_signal signal;
    std::atomic<int> outcome{-1};  // 0 aborted, 1 received, 2 changed
    std::atomic<bool> done{false};
    std::atomic<int>* outcome_before_start = &outcome;
    asio::co_spawn(
        rt.executor(),
        [](CancellationToken& left_out, Receiver<int>& rx, WatchReceiver<int>& wrx,
           std::atomic<int>& outcome) -> asio::awaitable<void> {
          try {
            auto r = co_await select(when(false, left_out.on_cancelled()), rx.on_recv(), wrx.on_changed());
            outcome = static_cast<int>(r.index());
          } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), asio::error::operation_aborted);
            outcome = 0;
          }
        }(left_out, rx, wrx, outcome),
        asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
          // Cancelled before the coroutine began: co_spawn's entry throws before the select runs.
          if (e) {
            try {
              std::rethrow_exception(e);
            } catch (const std::system_error& se) {
              EXPECT_EQ(se.code(), asio::error::operation_aborted);
              if (outcome_before_start) *outcome_before_start = 0;
            } catch (...) {
              ADD_FAILURE() << "unexpected exception";
            }
          }
          done = true;
        }));
    // The wakes and the cancellation land around the same moment, after the select has parked.
    const auto at = std::chrono::steady_clock::now() + 2ms + std::chrono::microseconds(round % 7 * 50);
    std::thread sender([&, tx = std::move(tx)]() mutable {
      std::this_thread::sleep_until(at);
      (void)tx.try_send(round);
    });
    std::thread changer([&] {
      std::this_thread::sleep_until(at + std::chrono::microseconds(round % 3 * 50));
      wtx.send(1);
    });
    // Emit on the coroutine's context: cancellation slots are not thread-safe.
    asio::steady_timer timer(rt.executor(), at + std::chrono::microseconds(round % 5 * 50));
    timer.async_wait([&](std::error_code) { signal.emit(asio::cancellation_type::terminal); });
    std::thread runner([&] { rt.block_on(sleep(20ms)); });
    sender.join();
    changer.join();
    runner.join();
    while (!done) rt.block_on(sleep(1ms));
    if (outcome == 1) {
      EXPECT_EQ(rx.try_recv(), std::nullopt);
    } else {
      // Nothing consumed: the element (if sent) is still there.
      auto v = rx.try_recv();
      if (v) {
        EXPECT_EQ(*v, round);
      }
    }
    // The left-out token was never registered: cancelling it wakes nobody and touches nothing freed.
    left_out.cancel();
  }
}

// Foreign threads wake a select (with a left-out input) and the watch's changed() many times over on a
// multi-threaded runtime: the kept waiter-list storage and the frame-local wait state under TSan/ASan.
TEST(WaitReview, ForeignWakesOverManyRounds) {
  constexpr int kRounds = 5000;
  Runtime rt(4);
  auto [tx, rx] = make_channel<int>(1);
  auto [wtx, wrx] = make_watch<int>(0);
  CancellationToken token;
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < kRounds; ++i) {
      while (!tx.try_send(i)) std::this_thread::yield();
    }
  });
  std::thread watcher([&] {
    for (int i = 1; i <= kRounds; ++i) wtx.send(i);
  });
  const int got = rt.block_on(
      [](Receiver<int>& rx, WatchReceiver<int>& wrx, CancellationToken& token) -> asio::awaitable<int> {
        int got = 0;
        bool watch_open = true;
        while (got < kRounds) {
          auto r = co_await select(when(false, token.on_cancelled()), rx.on_recv(),
                                   when(watch_open, wrx.on_changed()));
          if (r.index() == 1) {
            EXPECT_EQ(std::get<1>(r), got);
            ++got;
          } else if (r.index() == 2 && !std::get<2>(r)) {
            watch_open = false;
          }
        }
        co_return got;
      }(rx, wrx, token));
  producer.join();
  watcher.join();
  EXPECT_EQ(got, kRounds);
}

// The io_context destroyed with selects parked on inputs that outlive it; waking them afterwards must touch
// nothing freed, and the parked frames are freed (LeakSanitizer).
TEST(WaitReview, InputsOutlivingTheRuntimeWakeNothingFreed) {
  CancellationToken token;
  auto [wtx, wrx] = make_watch<int>(0);
  {
    Runtime rt(2);
    for (int i = 0; i < 4; ++i) {
      spawn(rt.executor(), [](CancellationToken t, WatchReceiver<int> w) -> asio::awaitable<void> {
        (void)co_await select(t.on_cancelled(), w.on_changed());
      }(token, wrx));
      spawn(rt.executor(),
            [](WatchReceiver<int>& w) -> asio::awaitable<void> { (void)co_await w.changed(); }(wrx));
    }
    rt.block_on(sleep(5ms));
  }
  token.cancel();
  wtx.send(1);
}

// io_contexts made one after the other in the same storage, each destroyed while a coroutine waits on an
// input that outlives it: every wait registers with its own context, whose destruction frees the parked
// coroutine, and the later wake touches nothing freed.
TEST(WaitReview, ContextsInTheSameStorageEachOwnTheirParkedWaits) {
  constexpr int kContexts = 20;
  auto [wtx, wrx] = make_watch<int>(0);
  int freed = 0;
  struct CountsItsEnd {
    int* ended;
    ~CountsItsEnd() { ++*ended; }
  };
  std::optional<asio::io_context> context;
  for (int i = 0; i < kContexts; ++i) {
    context.emplace();
    asio::co_spawn(
        *context,
        [](WatchReceiver<int> w, int* ended) -> asio::awaitable<void> {
          CountsItsEnd guard{ended};
          (void)co_await w.changed();
          ADD_FAILURE() << "no value is sent while the context lives";
        }(wrx, &freed),
        asio::detached);
    context->poll();
    ASSERT_EQ(freed, i) << "the coroutine waits";
    context.reset();
    EXPECT_EQ(freed, i + 1) << "destroying its context freed the parked coroutine";
  }
  wtx.send(1);
}

// Two io_contexts alive at once, run in turn by one thread, each with coroutines parked on the same input:
// every wait belongs to the context it runs in, so destroying one frees its own coroutines only, and the
// other's still resume on the next value.
TEST(WaitReview, TwoLiveContextsRunInTurnEachOwnTheirParkedWaits) {
  constexpr int kRounds = 4;
  auto [wtx, wrx] = make_watch<int>(0);
  struct Counts {
    int ended = 0;
    int resumed = 0;
  };
  struct CountsItsEnd {
    Counts* counts;
    ~CountsItsEnd() { ++counts->ended; }
  };
  const auto wait = [](WatchReceiver<int> w, Counts* counts) -> asio::awaitable<void> {
    CountsItsEnd guard{counts};
    (void)co_await w.changed();
    ++counts->resumed;
  };
  Counts first, second;
  std::optional<asio::io_context> one(std::in_place), other(std::in_place);
  for (int i = 0; i < kRounds; ++i) {
    asio::co_spawn(*one, wait(wrx, &first), asio::detached);
    one->poll();
    asio::co_spawn(*other, wait(wrx, &second), asio::detached);
    other->poll();
  }
  ASSERT_EQ(first.ended + second.ended, 0) << "every coroutine waits";
  one.reset();
  EXPECT_EQ(first.ended, kRounds) << "destroying a context frees its parked coroutines";
  EXPECT_EQ(second.ended, 0) << "and none of the other's";
  wtx.send(1);
  other->run();
  EXPECT_EQ(second.resumed, kRounds);
  EXPECT_EQ(first.resumed, 0);
}

// A select input whose readiness comes only with its registration (as when a foreign thread makes a source
// ready between the select's look and its registration), counting its registrations.
struct ReadyOnSubscribe {
  using value_type = int;
  bool* ready_now;
  int* subscribed;
  int* unsubscribed;
  bool enabled() const { return true; }
  bool ready() { return *ready_now; }
  int take() { return 42; }
  void subscribe(const detail::WaiterPtr& w, const asio::any_io_executor&) {
    ++*subscribed;
    *ready_now = true;
    w->wake();
  }
  void unsubscribe(const detail::WaiterPtr&) { ++*unsubscribed; }
};

// Woken while its registration runs, a coroutine goes on at once: a handler queued on its io_context before
// the wait has not run when the wait returns, and the input was registered and forgotten once.
TEST(WaitReview, AWakeDuringRegistrationGoesOnWithoutSuspending) {
  asio::io_context io;
  bool ready_now = false, queued_ran = false, done = false;
  int subscribed = 0, unsubscribed = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::post(io, [&] { queued_ran = true; });
        auto r = co_await select(ReadyOnSubscribe{&ready_now, &subscribed, &unsubscribed});
        EXPECT_EQ(std::get<0>(r), 42);
        EXPECT_FALSE(queued_ran) << "the wait went through the io_context's queue";
        done = true;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(done);
  EXPECT_EQ(subscribed, 1);
  EXPECT_EQ(unsubscribed, 1);
}

// A coroutine cancelled through asio before it waits gets operation_aborted from the wait at once: nothing
// is registered, so the input that becomes ready later does not wake it.
TEST(WaitReview, AWaitAfterAsioCancellationThrowsAtOnceAndRegistersNothing) {
  asio::io_context io;
  asio::cancellation_signal signal;
  bool ready_now = false;
  int subscribed = 0, unsubscribed = 0;
  std::optional<std::error_code> outcome;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        signal.emit(asio::cancellation_type::terminal);
        ReadyOnSubscribe input{&ready_now, &subscribed, &unsubscribed};
        ReadyWait wait;
        try {
          co_await wait.sleep(input);
          wait.end(input);
          outcome = std::error_code();
        } catch (const std::system_error& e) {
          outcome = e.code();
        }
      },
      asio::bind_cancellation_slot(signal.slot(), asio::detached));
  io.run();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, asio::error::operation_aborted);
  EXPECT_EQ(subscribed, 0);
  EXPECT_EQ(unsubscribed, 0);
}

// A coroutine on another executor than the io_context's own (a strand) is resumed there when a foreign
// thread wakes it.
TEST(WaitReview, AWaitOnAStrandResumesOnTheStrand) {
  constexpr int kRounds = 200;
  asio::io_context io;
  auto strand = asio::make_strand(io);
  auto [tx, rx] = make_channel<int>(1);
  std::atomic<int> received{0};
  asio::co_spawn(
      strand,
      [](Receiver<int> rx, asio::strand<asio::io_context::executor_type> strand,
         std::atomic<int>& received) -> asio::awaitable<void> {
        while (auto v = co_await rx.recv()) {
          EXPECT_TRUE(strand.running_in_this_thread());
          EXPECT_EQ(*v, received.load());
          ++received;
        }
      }(std::move(rx), strand, received),
      asio::detached);
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < kRounds; ++i) {
      while (!tx.try_send(i)) std::this_thread::yield();
    }
  });
  std::thread other([&] { io.run_for(10s); });
  io.run_for(10s);
  producer.join();
  other.join();
  EXPECT_EQ(received.load(), kRounds);
}

// A coroutine woken while its io_context does not run, then destroyed with the io_context before it could
// resume: the queued wake-up is destroyed with its coroutine (LeakSanitizer checks the rest).
TEST(WaitReview, DestroyingTheContextFreesACoroutineWokenButNotResumed) {
  auto [tx, rx] = make_channel<int>(1);
  int ended = 0, resumed = 0;
  struct CountsItsEnd {
    int* ended;
    ~CountsItsEnd() { ++*ended; }
  };
  {
    asio::io_context io;
    asio::co_spawn(
        io,
        [](Receiver<int> rx, int* ended, int* resumed) -> asio::awaitable<void> {
          CountsItsEnd guard{ended};
          (void)co_await rx.recv();
          ++*resumed;
        }(std::move(rx), &ended, &resumed),
        asio::detached);
    io.poll();
    ASSERT_EQ(ended, 0) << "the coroutine waits";
    ASSERT_TRUE(tx.try_send(1));
  }
  EXPECT_EQ(resumed, 0);
  EXPECT_EQ(ended, 1);
  EXPECT_TRUE(tx.is_closed()) << "the receiver went with the coroutine";
}

}  // namespace
}  // namespace korva::runtime
