// The module callback's quickest way, taken by check results in their shortest forms while the fast lane's
// usual send applies: this binary sets the process-wide ARBITRATOR once, with a fast lane large enough that a
// calling thread takes its credits in chunks (with a small one every send would take the whole way).

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <thread>

#include "korvaprobe/arbitrator.h"
#include "korvaprobe/callback.h"
#include "result_path_support.h"

namespace korva::korvaprobe {
namespace {

using ::momo::MomoMessage;
using qel_logger::Level;
using testing::CapturedLog;
using testing::drain;

testing::GlobalLanes& global() { return testing::global_lanes(16, 1 << 16); }

std::string check_bytes(std::int32_t id, bool success) {
  MomoMessage m;
  m.mutable_checkresult()->set_check_id(id);
  m.mutable_checkresult()->set_success(success);
  return m.SerializeAsString();
}

void call(const std::string& bytes) {
  momo_callback(0, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

PackedElement expected(std::int32_t id, bool success) {
  return {id, callback::encode_payload(callback::CheckResultView{id, success})};
}

// Many calls, across credit chunks and blocks, in both shortest forms and in neighbouring forms the general
// way takes, each queued as the same element as the decoded result, in order; traced, each writes its route
// event, also after the log filter changed back and forth.
TEST(CallbackQuickest, QueuesWhatTheGeneralWayQueuesTracedOrNot) {
  global();
  drain(*global().fast_rx);
  struct Form {
    std::int32_t id;
    bool success;
  };
  const Form forms[] = {{1, true}, {21, false}, {127, true}, {127, false},
                        {0, true}, {128, true}, {-3, false}};
  std::vector<std::string> bytes;
  for (const Form& f : forms) bytes.push_back(check_bytes(f.id, f.success));
  constexpr std::size_t kCalls = 3000;
  for (const bool traced : {false, true, false, true}) {
    std::optional<CapturedLog> log;
    if (traced) log.emplace();
    for (std::size_t i = 0; i < kCalls; ++i) call(bytes[i % bytes.size()]);
    const auto lane = drain(*global().fast_rx);
    ASSERT_EQ(lane.size(), kCalls) << traced;
    for (std::size_t i = 0; i < kCalls; ++i) {
      const Form& f = forms[i % std::size(forms)];
      ASSERT_EQ(lane[i], expected(f.id, f.success)) << i << " " << traced;
    }
    if (!traced) continue;
    std::size_t routed = 0;
    for (const auto& e : log->events_of("korvaprobe::arbitrator")) {
      if (e.level == Level::Trace && e.field("kind") == "CheckResult") ++routed;
    }
    EXPECT_EQ(routed, kCalls);
  }
}

// A publisher parked waiting for the fast lane is woken by a result that goes the quickest way.
TEST(CallbackQuickest, WakesTheParkedPublisher) {
  global();
  drain(*global().fast_rx);
  const std::string bytes = check_bytes(21, true);
  // The thread's ring and credits are in place: the next calls go the quickest way.
  call(bytes);
  std::atomic<int> batches{0};
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        publisher::PackedEntries entries;
        for (int i = 0; i < 2; ++i) {
          co_await global().fast_rx->recv_many(entries, 1000);
          batches.fetch_add(1);
        }
      },
      asio::detached);
  std::thread publisher([&io] { io.run(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (batches.load() < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(batches.load(), 1);
  // Time for the receiver to park with nothing queued.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  call(bytes);
  while (batches.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(batches.load(), 2) << "the parked publisher was not woken";
  if (batches.load() < 2) io.stop();
  publisher.join();
}

}  // namespace
}  // namespace korva::korvaprobe
