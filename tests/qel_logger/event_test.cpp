/*
 * Checks the logging macros from the call site to the recorded event. The listener is shared by
 * the whole process, so each test first removes it or installs a capture of its own, then logs,
 * then reads what arrived.
 */
#include "qel_logger/event.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "qel_logger/subscriber.h"

namespace korva::qel_logger {
namespace {

TEST(Event, NothingIsRecordedWithoutSubscriber) {
  uninstall();
  EXPECT_FALSE(enabled(Level::Error, "korvaprobe"));
  int evaluated = 0;
  // The side effect shows whether the macro evaluated its field arguments; the level check has to
  // come before them.
  auto count = [&] { return ++evaluated; };
  KORVA_ERROR("korvaprobe", "dropped", {"n", count()});
  EXPECT_EQ(evaluated, 0) << "fields must not be built when no subscriber listens";
}

TEST(Event, CaptureSeesMessageLevelTargetAndFields) {
  ScopedCapture capture(Level::Debug);
  KORVA_INFO("momo::load", "Loaded module", {"momo_module", std::string("acme.ping")}, {"index", 3},
             {"ok", true}, {"ratio", 0.1});
  KORVA_TRACE("momo::load", "below the capture level");
  auto events = capture->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, Level::Info);
  EXPECT_EQ(events[0].target, "momo::load");
  EXPECT_EQ(events[0].message, "Loaded module");
  EXPECT_EQ(events[0].field("momo_module"), "acme.ping");
  // Field values are read back as text, whatever type was logged.
  EXPECT_EQ(events[0].field("index"), "3");
  EXPECT_EQ(events[0].field("ok"), "true");
  EXPECT_EQ(events[0].field("ratio"), "0.1");
  // An absent field gives an empty result, which differs from a field with empty text.
  EXPECT_FALSE(events[0].field("missing"));
}

TEST(Event, CallsiteCacheFollowsSubscriberChanges) {
  // Using one lambda sends both calls through the same call site. If that site kept its "disabled"
  // answer from the Info capture, the second event would be lost.
  auto log_once = [] { KORVA_DEBUG("korvaprobe", "cached"); };
  {
    ScopedCapture info_only(Level::Info);
    log_once();
    EXPECT_TRUE(info_only->events().empty());
    // The newer capture takes over while the older one is still in scope.
    ScopedCapture everything(Level::Trace);
    log_once();
    EXPECT_EQ(everything->events().size(), 1u);
  }
}

TEST(Event, ConcurrentEmittersLoseNothing) {
  ScopedCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) KORVA_INFO("korvaprobe", "line", {"thread", t}, {"i", i});
    });
  }
  // All threads must finish before the count is read, otherwise fewer than 4000 events could be
  // seen.
  for (auto& th : threads) th.join();
  EXPECT_EQ(capture->events().size(), 8u * 500u);
}

}  // namespace
}  // namespace korva::qel_logger
