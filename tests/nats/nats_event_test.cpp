#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvaprobe/nats/event.h"
#include "qel_logger/subscriber.h"

namespace korva::korvaprobe::nats {
namespace {

using qel_logger::Level;

struct EventCase {
  NatsEvent event;
  Level level;
  std::string message;
  std::string text;
  std::string field;  // the further field, if any
  std::string field_value;
};

TEST(NatsEvent, EachEventIsLoggedWithItsLevelMessageAndFields) {
  const std::vector<EventCase> cases = {
      {Connected{}, Level::Info, "Established connection", "connected", "", ""},
      {Disconnected{}, Level::Warn, "Lost connection", "disconnected", "", ""},
      {LameDuckMode{}, Level::Debug, "Entered 'Lame Duck' Mode", "lame duck mode detected", "", ""},
      {Draining{}, Level::Warn, "Server is draining", "draining", "", ""},
      {Closed{}, Level::Error, "Connection closed", "closed", "", ""},
      {SlowConsumer{42}, Level::Debug, "Detected slow consumer", "slow consumers for subscription 42",
       "subscription_id", "42"},
      {ServerError{"Permissions Violation"}, Level::Error, "Server error",
       "server error: Permissions Violation", "error", "Permissions Violation"},
      {ClientError{"No server available"}, Level::Error, "Client error", "client error: No server available",
       "error", "No server available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(event_text(c.event), c.text);
    qel_logger::ScopedCapture capture;
    log_nats_event(c.event, *Url::parse("nats://probe:hunter2@core.example:4222"));
    const auto events = capture->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, c.level);
    EXPECT_EQ(events[0].target, "korvaprobe::nats");
    EXPECT_EQ(events[0].message, c.message);
    EXPECT_EQ(events[0].field("nats_server"), "nats://<redacted>:<redacted>@core.example:4222");
    EXPECT_EQ(events[0].fields.size(), c.field.empty() ? 1u : 2u);
    if (!c.field.empty()) {
      EXPECT_EQ(events[0].field(c.field), c.field_value);
    }
  }
}

}  // namespace
}  // namespace korva::korvaprobe::nats
