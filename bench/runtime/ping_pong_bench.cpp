// One park and one wake-up of a coroutine, the step under every wait of the runtime: two coroutines on one
// io thread pass a token back and forth, so that every hand-over parks the sender's partner's receive and
// wakes it. A round trip is two parks and two wake-ups. Beside it, as the peer, the same ping-pong through
// Asio's own channel (asio::experimental::channel, single-threaded, and concurrent_channel). Variants:
//
//   channel     runtime channels of capacity 1, co_await rx.recv() / tx.try_send()
//   select      the same receive as one input of a select beside a cancellation token (select's own loop)
//   watch       runtime watches, co_await rx.wait_for(value is the partner's next number) / tx.send()
//   asio        asio::experimental::channel<void(error_code, int)> of capacity 1, async_receive/try_send
//   asio_conc   asio::experimental::concurrent_channel, the same
//
// Each variant runs `repetitions` times (at least 5) of 200 000 round trips; printed: nanoseconds per round
// trip, min / median / max, wall time and the process's CPU time. Under valgrind --tool=callgrind each
// repetition is dumped on its own (callgrind.out.<pid>.<n>), in the order above.
//
// Usage: bench_ping_pong [repetitions [variant...]]

#include <sys/resource.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/cancellation.h"
#include "runtime/channel.h"
#include "runtime/select.h"
#include "runtime/watch.h"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS
#endif

namespace {

namespace rt = korva::runtime;
constexpr int kRoundTrips = 200'000;

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Sample {
  double wall_ns = 0;
  double cpu_ns = 0;
};

// Runs the two coroutines made by `start` on a fresh single-threaded io_context and times the run.
template <class Start>
Sample timed(Start start) {
  asio::io_context io(1);
  start(io);
  const double cpu = cpu_seconds();
  const auto wall = std::chrono::steady_clock::now();
  CALLGRIND_ZERO_STATS;
  io.run();
  CALLGRIND_DUMP_STATS;
  const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - wall;
  return {elapsed.count() / kRoundTrips, (cpu_seconds() - cpu) * 1e9 / kRoundTrips};
}

asio::awaitable<std::optional<int>> select_receive(rt::Receiver<int>& rx,
                                                   const rt::CancellationToken& token) {
  auto input = co_await rt::select(token.on_cancelled(), rx.on_recv());
  co_return input.index() == 1 ? std::get<1>(input) : std::nullopt;
}

// The receive of one side: straight (the receive's own awaitable, no frame between), or as one input of a
// select beside a cancellation token.
asio::awaitable<std::optional<int>> receive(rt::Receiver<int>& rx, const rt::CancellationToken* token) {
  if (token == nullptr) return rx.recv();
  return select_receive(rx, *token);
}

Sample channel(bool in_select) {
  return timed([in_select](asio::io_context& io) {
    auto [ping_tx, ping_rx] = rt::make_channel<int>(1);
    auto [pong_tx, pong_rx] = rt::make_channel<int>(1);
    static const rt::CancellationToken token;
    const rt::CancellationToken* in = in_select ? &token : nullptr;
    asio::co_spawn(
        io,
        [](rt::Sender<int> tx, rt::Receiver<int> rx,
           const rt::CancellationToken* in) -> asio::awaitable<void> {
          for (int i = 0; i < kRoundTrips; ++i) {
            (void)tx.try_send(i);
            if (!co_await receive(rx, in)) co_return;
          }
        }(std::move(ping_tx), std::move(pong_rx), in),
        asio::detached);
    asio::co_spawn(
        io,
        [](rt::Sender<int> tx, rt::Receiver<int> rx,
           const rt::CancellationToken* in) -> asio::awaitable<void> {
          for (;;) {
            auto v = co_await receive(rx, in);
            if (!v) co_return;
            (void)tx.try_send(*v);
          }
        }(std::move(pong_tx), std::move(ping_rx), in),
        asio::detached);
  });
}

Sample watch() {
  return timed([](asio::io_context& io) {
    auto [ping_tx, ping_rx] = rt::make_watch<int>(-1);
    auto [pong_tx, pong_rx] = rt::make_watch<int>(-1);
    asio::co_spawn(
        io,
        [](rt::WatchSender<int> tx, rt::WatchReceiver<int> rx) -> asio::awaitable<void> {
          for (int i = 0; i < kRoundTrips; ++i) {
            tx.send(i);
            if (!co_await rx.wait_for([i](int v) { return v == i; })) co_return;
          }
        }(std::move(ping_tx), std::move(pong_rx)),
        asio::detached);
    asio::co_spawn(
        io,
        [](rt::WatchSender<int> tx, rt::WatchReceiver<int> rx) -> asio::awaitable<void> {
          for (int i = 0; i < kRoundTrips; ++i) {
            if (!co_await rx.wait_for([i](int v) { return v == i; })) co_return;
            tx.send(i);
          }
        }(std::move(pong_tx), std::move(ping_rx)),
        asio::detached);
  });
}

template <class AsioChannel>
Sample asio_channel() {
  return timed([](asio::io_context& io) {
    auto ping = std::make_shared<AsioChannel>(io, 1);
    auto pong = std::make_shared<AsioChannel>(io, 1);
    asio::co_spawn(
        io,
        [](std::shared_ptr<AsioChannel> tx, std::shared_ptr<AsioChannel> rx) -> asio::awaitable<void> {
          for (int i = 0; i < kRoundTrips; ++i) {
            (void)tx->try_send(std::error_code(), i);
            (void)co_await rx->async_receive(asio::use_awaitable);
          }
          tx->close();
        }(ping, pong),
        asio::detached);
    asio::co_spawn(
        io,
        [](std::shared_ptr<AsioChannel> tx, std::shared_ptr<AsioChannel> rx) -> asio::awaitable<void> {
          for (;;) {
            auto [ec, v] = co_await rx->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            (void)tx->try_send(std::error_code(), v);
          }
        }(pong, ping),
        asio::detached);
  });
}

struct Figures {
  double min, median, max;
};
Figures figures(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(5, std::atoi(argv[1])) : 5;
  std::vector<std::string> chosen(argv + std::min(argc, 2), argv + argc);
  if (chosen.empty()) chosen = {"channel", "select", "watch", "asio", "asio_conc"};
  std::printf("ns per round trip (two parks, two wake-ups), min / median / max of %d x %d\n", repetitions,
              kRoundTrips);
  using Single = asio::experimental::channel<void(std::error_code, int)>;
  using Concurrent = asio::experimental::concurrent_channel<void(std::error_code, int)>;
  for (const auto& variant : chosen) {
    std::vector<double> wall, cpu;
    for (int r = 0; r < repetitions; ++r) {
      Sample s;
      if (variant == "channel") {
        s = channel(false);
      } else if (variant == "select") {
        s = channel(true);
      } else if (variant == "watch") {
        s = watch();
      } else if (variant == "asio") {
        s = asio_channel<Single>();
      } else if (variant == "asio_conc") {
        s = asio_channel<Concurrent>();
      } else {
        std::fprintf(stderr, "unknown variant %s\n", variant.c_str());
        return 2;
      }
      wall.push_back(s.wall_ns);
      cpu.push_back(s.cpu_ns);
    }
    const auto w = figures(wall), c = figures(cpu);
    std::printf("  %-10s wall %7.1f / %7.1f / %7.1f   CPU %7.1f / %7.1f / %7.1f\n", variant.c_str(), w.min,
                w.median, w.max, c.min, c.median, c.max);
  }
  return 0;
}
