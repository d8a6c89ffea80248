/*
 * Drives an Arbitrator with result messages and reads back what it queued and logged. A Channels
 * object owns the arbitrator and the receiving ends of its two queues; tests feed the arbitrator,
 * drain the receivers and compare job ids and payloads. Log captures are set up before the calls
 * they observe and stay alive until their lines have been checked. The later tests compare the
 * traced, untraced and quickest ways for check results, then cover the rule that replaces unusable
 * timestamps.
 */
#include "korvaprobe/arbitrator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>

#include "korvaprobe/callback/plain_result.h"
#include "protobuf_messages/result_time.h"
#include "qel_logger/filter.h"
#include "qel_logger/subscriber.h"
#include "result_path_support.h"

namespace korva::korvaprobe {
namespace {

using ::momo::MomoMessage;
using qel_logger::Level;
using testing::CapturedLog;
using testing::drain;
using testing::job_data_of;

constexpr const char* kTarget = "korvaprobe::arbitrator";

// A fresh arbitrator with both receivers in hand, so no element carries over from one test to the
// next. The receivers are optional because they exist only after the constructor body has made the
// channels, and because a test closes the fast queue by resetting fast_rx.
struct Channels {
  explicit Channels(std::size_t job_capacity = 16, std::size_t fast_capacity = 16) {
    auto [jt, jr] = runtime::make_channel<PackedElement>(job_capacity);
    auto [ft, fr] = publisher::make_element_queue(fast_capacity);
    job_rx.emplace(std::move(jr));
    fast_rx.emplace(std::move(fr));
    arbitrator.emplace(Arbitrator::create(std::move(jt), std::move(ft)));
  }
  std::optional<runtime::Receiver<PackedElement>> job_rx;
  std::optional<publisher::ElementReceiver> fast_rx;
  std::optional<Arbitrator> arbitrator;
};

MomoMessage sensor_result(std::int32_t sensor_id, std::int64_t timestamp) {
  MomoMessage m;
  m.mutable_sensorresult()->set_sensor_id(sensor_id);
  m.mutable_sensorresult()->set_message("ok");
  m.mutable_sensorresult()->set_timestamp(timestamp);
  return m;
}

MomoMessage check_result(std::int32_t check_id) {
  MomoMessage m;
  m.mutable_checkresult()->set_check_id(check_id);
  m.mutable_checkresult()->set_success(true);
  return m;
}

// Each kind goes to its channel under its job id, with exactly its own field of the payload set.
TEST(Arbitrator, RoutesEveryKindToItsChannelUnderItsJobId) {
  struct Case {
    const char* name;
    MomoMessage message;
    bool fast_lane;
    std::int32_t job_id;
    ::zephon::JobDataMessage::ResultCase result;
  };
  std::vector<Case> cases;
  {
    MomoMessage m;
    m.mutable_metaprogress()->set_sensor_id(11);
    // The request id differs from the sensor id, so a job id taken from the wrong field would show
    // as 99 instead of 11.
    m.mutable_metaprogress()->set_request_id(99);
    m.mutable_metaprogress()->set_percent(50);
    cases.push_back({"MetaProgress", m, true, 11, ::zephon::JobDataMessage::kMetaProgress});
  }
  cases.push_back(
      {"SensorResult", sensor_result(12, 1700000000), false, 12, ::zephon::JobDataMessage::kSensorResult});
  {
    MomoMessage m;
    m.mutable_persistentdata()->set_sensor_id(13);
    m.mutable_persistentdata()->set_key("k");
    cases.push_back({"PersistentData", m, false, 13, ::zephon::JobDataMessage::kPersistentData});
  }
  {
    MomoMessage m;
    m.mutable_newchannel()->set_sensor_id(14);
    m.mutable_newchannel()->set_name("#:traffic");
    // A new channel is no member of the result oneof, so the case is RESULT_NOT_SET; the loop
    // below uses that value to tell that new_channels must be present.
    cases.push_back({"NewChannel", m, false, 14, ::zephon::JobDataMessage::RESULT_NOT_SET});
  }
  {
    MomoMessage m;
    m.mutable_metaresult()->set_sensor_id(15);
    m.mutable_metaresult()->set_request_id(77);
    cases.push_back({"MetaResult", m, true, 15, ::zephon::JobDataMessage::kMetaResult});
  }
  cases.push_back({"CheckResult", check_result(-16), true, -16, ::zephon::JobDataMessage::kCheckResult});

  for (auto& c : cases) {
    Channels ch;
    CapturedLog log;
    ASSERT_TRUE(ch.arbitrator->arbitrate(c.message)) << c.name;
    auto job = drain(*ch.job_rx);
    auto fast = drain(*ch.fast_rx);
    auto& mine = c.fast_lane ? fast : job;
    EXPECT_TRUE((c.fast_lane ? job : fast).empty()) << c.name;
    ASSERT_EQ(mine.size(), 1u) << c.name;
    EXPECT_EQ(mine[0].job_id, c.job_id) << c.name;
    const auto data = job_data_of(mine[0]);
    EXPECT_EQ(data.result_case(), c.result) << c.name;
    EXPECT_EQ(data.has_new_channels(), c.result == ::zephon::JobDataMessage::RESULT_NOT_SET) << c.name;
    EXPECT_EQ(data.time().empty(), c.result != ::zephon::JobDataMessage::kSensorResult) << c.name;
    bool traced = false;
    for (const auto& e : log.events_of(kTarget)) {
      if (e.level == Level::Trace && e.field("kind") == c.name) traced = true;
    }
    EXPECT_TRUE(traced) << c.name;
  }
}

TEST(Arbitrator, NewChannelTravelsAsTheOneChannelOfField6) {
  Channels ch;
  MomoMessage m;
  m.mutable_newchannel()->set_sensor_id(3);
  m.mutable_newchannel()->set_channel_id(9);
  m.mutable_newchannel()->set_display("#:acme.snmp.traffic[]");
  ASSERT_TRUE(ch.arbitrator->arbitrate(m));
  // at(0) throws on an empty vector, so a lost element fails the test instead of being read out of
  // bounds.
  const auto data = job_data_of(drain(*ch.job_rx).at(0));
  ASSERT_EQ(data.new_channels().channels_size(), 1);
  EXPECT_EQ(data.new_channels().channels(0).channel_id(), 9);
  EXPECT_EQ(data.new_channels().channels(0).display(), "#:acme.snmp.traffic[]");
  EXPECT_TRUE(data.new_channels().tables().empty());
}

// An empty message would fail either check: with protocol 5 it must report the protocol, with the
// served one NoKind. A message of a valid kind is refused under protocol 5 as well.
TEST(Arbitrator, ProtocolIsCheckedBeforeTheKind) {
  Channels ch;
  EXPECT_EQ(ch.arbitrator->protocol, kResultProtocol);
  Arbitrator other = *ch.arbitrator;
  other.protocol = Protocol{5};
  auto unsupported = other.arbitrate(MomoMessage{});
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(debug_text(unsupported.error()), "UnsupportedProtocol(5)");
  EXPECT_FALSE(other.arbitrate(check_result(1)));
  auto no_kind = ch.arbitrator->arbitrate(MomoMessage{});
  ASSERT_FALSE(no_kind);
  EXPECT_EQ(debug_text(no_kind.error()), "NoKind");
  EXPECT_TRUE(drain(*ch.job_rx).empty());
  EXPECT_TRUE(drain(*ch.fast_rx).empty());
}

TEST(Arbitrator, LogAndModuleInformationAreReportedAndNotSent) {
  Channels ch;
  CapturedLog log;
  MomoMessage log_message;
  log_message.mutable_log()->mutable_runtime()->mutable_log()->set_message("hi");
  MomoMessage information;
  information.mutable_moduleinformation()->set_revision(1);
  // Both calls succeed although nothing is queued: these kinds end in an error line, not in an
  // error for the caller.
  EXPECT_TRUE(ch.arbitrator->arbitrate(log_message));
  EXPECT_TRUE(ch.arbitrator->arbitrate(information));
  EXPECT_TRUE(drain(*ch.job_rx).empty());
  EXPECT_TRUE(drain(*ch.fast_rx).empty());
  std::vector<std::string> errors;
  for (const auto& e : log.events_of(kTarget)) {
    if (e.level == Level::Error) errors.push_back(e.message);
  }
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].rfind("unexpected log LogMessage", 0), 0u) << errors[0];
  EXPECT_EQ(errors[1], "Unexpected MIM");
}

TEST(Arbitrator, AFullJobDataChannelDropsResultsWhileTheFastLaneFlows) {
  // One job slot and four fast ones: the second sensor result finds the job queue full, while the
  // check result has room in its own lane.
  Channels ch(1, 4);
  CapturedLog log;
  ASSERT_TRUE(ch.arbitrator->arbitrate(sensor_result(1, 1700000000)));
  ASSERT_TRUE(ch.arbitrator->arbitrate(sensor_result(2, 1700000000)));
  ASSERT_TRUE(ch.arbitrator->arbitrate(check_result(3)));
  EXPECT_TRUE(log.contains("Failed publishing data: channel full", Level::Error));
  const auto job = drain(*ch.job_rx);
  // The element queued first survives and the newcomer is dropped; arbitrate still reports success
  // for the dropped one.
  ASSERT_EQ(job.size(), 1u);
  EXPECT_EQ(job[0].job_id, 1);
  ASSERT_EQ(drain(*ch.fast_rx).size(), 1u);
  // Room again: the next result is tried on its own and goes through.
  ASSERT_TRUE(ch.arbitrator->arbitrate(sensor_result(4, 1700000000)));
  EXPECT_EQ(drain(*ch.job_rx).size(), 1u);
}

TEST(Arbitrator, AClosedChannelDropsTheElement) {
  Channels ch;
  // Destroying the receiver is what closes the queue. The call below still returns success, and
  // the loss shows in the log.
  ch.fast_rx.reset();
  CapturedLog log;
  EXPECT_TRUE(ch.arbitrator->arbitrate(check_result(3)));
  EXPECT_TRUE(log.contains("Failed publishing data: channel closed", Level::Error));
}

// Captures the arbitrator's lines at INFO and above: its trace spans and events are not admitted, so a
// check result read from the module's bytes takes the untraced way.
class UntracedLog {
 public:
  // The subscriber is installed for the life of the object and uninstalled by the destructor.
  // output_ is shared with it, so captured lines can be read while it is installed.
  UntracedLog() : output_(std::make_shared<qel_logger::CaptureOutput>()) {
    auto subscriber = std::make_shared<qel_logger::Subscriber>();
    subscriber->filter = *qel_logger::parse_filter("info");
    subscriber->outputs.push_back(output_);
    qel_logger::install(std::move(subscriber));
  }
  ~UntracedLog() { qel_logger::uninstall(); }
  const qel_logger::CaptureOutput& output() const { return *output_; }

 private:
  std::shared_ptr<qel_logger::CaptureOutput> output_;
};

TEST(Arbitrator, UntracedCheckResultsAreRefusedWithTheSameLinesAndQueuedAsTheTracedWay) {
  // The whole sequence runs once per way with the same expectations, so a difference between the
  // ways in queued bytes, errors or refusal lines fails here.
  for (const bool traced : {false, true}) {
    std::optional<UntracedLog> untraced;
    std::optional<CapturedLog> all;
    if (traced) {
      all.emplace();
    } else {
      untraced.emplace();
      // Guards the setup: if the filter let trace through, this round would take the traced way
      // and the comparison would prove nothing.
      ASSERT_FALSE(qel_logger::enabled(Level::Trace, kTarget) ||
                   qel_logger::span_enabled(Level::Trace, kTarget));
    }
    auto contains = [&](std::string_view line) {
      return traced ? all->contains(line, Level::Error) : untraced->output().contains(line, Level::Error);
    };
    Channels ch(16, 2);
    // Job ids of one to ten varint bytes, with and without success.
    for (const std::int32_t id : {0, 1, 127, 128, -1, INT32_MAX, INT32_MIN}) {
      // An id of 127 fits one varint byte and 128 needs two, while -1 is sign-extended to 64 bits
      // and takes ten.
      for (const bool success : {false, true}) {
        ASSERT_TRUE(ch.arbitrator->arbitrate(callback::CheckResultView{id, success}));
        const auto queued = drain(*ch.fast_rx);
        ASSERT_EQ(queued.size(), 1u);
        EXPECT_EQ(queued[0],
                  (PackedElement{id, callback::encode_payload(callback::CheckResultView{id, success})}))
            << id << " " << success;
      }
    }
    // The queue holds two elements, so the first two calls fill it and the third is dropped with
    // the full line; all three return success.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(ch.arbitrator->arbitrate(callback::CheckResultView{7, true}));
    EXPECT_TRUE(contains("Failed publishing data: channel full")) << traced;
    EXPECT_EQ(drain(*ch.fast_rx).size(), 2u);
    Arbitrator other = *ch.arbitrator;
    other.protocol = Protocol{5};
    auto unsupported = other.arbitrate(callback::CheckResultView{7, true});
    ASSERT_FALSE(unsupported);
    EXPECT_EQ(debug_text(unsupported.error()), "UnsupportedProtocol(5)");
    ch.fast_rx.reset();
    EXPECT_TRUE(ch.arbitrator->arbitrate(callback::CheckResultView{7, true}));
    EXPECT_TRUE(contains("Failed publishing data: channel closed")) << traced;
    if (traced) {
      EXPECT_TRUE(all->contains("", Level::Trace)) << "the traced way writes its route event";
    }
  }
}

// The quickest way of the shortest check result forms: it queues what the general way queues while the
// queue's usual send applies and untraced is known for the current filter, and declines with nothing queued
// otherwise, for the way that renews the trace decision, takes credits and blocks and writes the lines.
TEST(Arbitrator, ShortCheckResultsGoTheQuickestWayOrDeclineWithNothingQueued) {
  using QuickSend = FastlaneSender::QuickSend;
  using callback::ShortCheckResult;
  // Builds the expected element with encode_payload, so what the quick way queues is measured
  // against the general encoding.
  auto expected = [](ShortCheckResult r) {
    const callback::CheckResultView view{static_cast<std::int32_t>(r.check_id), r.success};
    return PackedElement{view.check_id, callback::encode_payload(view)};
  };
  std::optional<UntracedLog> untraced(std::in_place);
  // Credits taken 32 at a time, blocks of a few kB: the quickest way takes most sends.
  Channels ch(16, 1 << 16);
  std::size_t quick = 0;
  std::size_t whole = 0;
  // 20 rounds of 127 ids with two success values make 5080 sends. More than 2540 of them, over
  // half, must go the quickest way, and at least one must decline, so both paths are known to have
  // run.
  for (int round = 0; round < 20; ++round) {
    for (std::uint32_t id = 1; id <= 127; ++id) {
      for (const bool success : {false, true}) {
        const ShortCheckResult r{id, success};
        const QuickSend sent = ch.arbitrator->queue_untraced_quickly(r);
        ASSERT_NE(sent, QuickSend::SentReceiverParked);
        if (sent == QuickSend::Declined) {
          // A decline must leave the queue empty, otherwise the resend through queue_untraced
          // would put the same result in twice.
          ASSERT_TRUE(drain(*ch.fast_rx).empty());
          ASSERT_TRUE(ch.arbitrator->queue_untraced(r));
          ++whole;
        } else {
          ++quick;
        }
        const auto queued = drain(*ch.fast_rx);
        ASSERT_EQ(queued.size(), 1u);
        ASSERT_EQ(queued[0], expected(r)) << id << " " << success;
      }
    }
  }
  EXPECT_GT(quick, 20u * 127u);
  EXPECT_GT(whole, 0u);
  const ShortCheckResult r{21, true};
  // Tracing on: declined by both, for the general way; the decision went stale with the filter first.
  untraced.reset();
  {
    CapturedLog all;
    EXPECT_EQ(ch.arbitrator->queue_untraced_quickly(r), QuickSend::Declined);
    // queue_untraced refuses while tracing is on, and the quick way goes on declining after it: a
    // renewed decision that says traced is no permission to send.
    EXPECT_FALSE(ch.arbitrator->queue_untraced(r));
    EXPECT_EQ(ch.arbitrator->queue_untraced_quickly(r), QuickSend::Declined);
  }
  // Untraced again: stale until the way that checks renews it.
  untraced.emplace();
  EXPECT_EQ(ch.arbitrator->queue_untraced_quickly(r), QuickSend::Declined);
  EXPECT_TRUE(drain(*ch.fast_rx).empty());
  EXPECT_TRUE(ch.arbitrator->queue_untraced(r));
  EXPECT_EQ(ch.arbitrator->queue_untraced_quickly(r), QuickSend::Sent);
  EXPECT_EQ(drain(*ch.fast_rx).size(), 2u);
  // A protocol not served.
  Arbitrator other = *ch.arbitrator;
  other.protocol = Protocol{5};
  EXPECT_EQ(other.queue_untraced_quickly(r), QuickSend::Declined);
  EXPECT_FALSE(other.queue_untraced(r));
  EXPECT_TRUE(drain(*ch.fast_rx).empty());
  // The queue full (one credit at a time), then closed: declined, and refused with the lines the other way.
  Channels small(16, 2);
  // Takes the first of two slots. The quick call then declines, the next queue_untraced fills the
  // second slot, and the third finds the queue full yet also returns true, so true means the
  // result was dealt with, not that it was queued.
  EXPECT_TRUE(small.arbitrator->queue_untraced(r));
  EXPECT_EQ(small.arbitrator->queue_untraced_quickly(r), QuickSend::Declined);
  EXPECT_TRUE(small.arbitrator->queue_untraced(r));
  EXPECT_TRUE(small.arbitrator->queue_untraced(r));
  EXPECT_TRUE(untraced->output().contains("Failed publishing data: channel full", Level::Error));
  EXPECT_EQ(drain(*small.fast_rx).size(), 2u);
  // A normal send and a quick one come first, so that the decline after the reset can only stem
  // from the closed queue.
  ASSERT_TRUE(ch.arbitrator->queue_untraced(r));
  ASSERT_EQ(ch.arbitrator->queue_untraced_quickly(r), QuickSend::Sent);
  ch.fast_rx.reset();
  EXPECT_EQ(ch.arbitrator->queue_untraced_quickly(r), QuickSend::Declined);
  EXPECT_TRUE(ch.arbitrator->queue_untraced(r));
  EXPECT_TRUE(untraced->output().contains("Failed publishing data: channel closed", Level::Error));
}

// Reads the system clock in milliseconds, the unit a replaced timestamp is stored in, so two
// readings can bracket the new value.
std::int64_t now_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(TimestampRule, KeepsRepresentableSecondsAndReplacesTheRest) {
  struct Case {
    std::int64_t timestamp;
    const char* text;  // null: replaced with the current time
  };
  // Kept values count as seconds whatever their size: 1700000000000 lands in the year 55840. The
  // limits themselves are kept, and one step past either is replaced.
  const Case cases[] = {
      {1700000000, "2023-11-14T22:13:20+00:00"},
      {1700000000000, "+55840-11-08T22:13:20+00:00"},
      {-1, "1969-12-31T23:59:59+00:00"},
      {kMaxTimestampSeconds, "+262142-12-31T23:59:59+00:00"},
      {kMinTimestampSeconds, "-262143-01-01T00:00:00+00:00"},
      {kMaxTimestampSeconds + 1, nullptr},
      {kMinTimestampSeconds - 1, nullptr},
      {INT64_MAX, nullptr},
      {INT64_MIN, nullptr},
  };
  for (const auto& c : cases) {
    CapturedLog log;
    ::momo::SensorResultMessage result;
    result.set_timestamp(c.timestamp);
    const std::int64_t before = now_millis();
    const std::string text = apply_timestamp_rule(result);
    const std::int64_t after = now_millis();
    const std::string invalid = "invalid timestamp " + std::to_string(c.timestamp) + ", overwrite";
    if (c.text != nullptr) {
      EXPECT_EQ(text, c.text);
      EXPECT_EQ(result.timestamp(), c.timestamp);
      EXPECT_FALSE(log.contains(invalid));
    } else {
      EXPECT_TRUE(log.contains(invalid, Level::Error)) << c.timestamp;
      EXPECT_GE(result.timestamp(), before);
      EXPECT_LE(result.timestamp(), after);
      // The replaced text depends on the clock, so only its UTC offset, the last six characters,
      // is compared.
      EXPECT_EQ(text.substr(text.size() - 6), "+00:00");
    }
  }
}

// Zero is replaced like an unrepresentable value but is not reported as an error. Going through
// arbitrate also shows that the new value reaches the queued payload and its time text.
TEST(TimestampRule, ZeroBecomesNowInMillisecondsWithoutALogLine) {
  CapturedLog log;
  Channels ch;
  const std::int64_t before = now_millis();
  ASSERT_TRUE(ch.arbitrator->arbitrate(sensor_result(5, 0)));
  const std::int64_t after = now_millis();
  const auto data = job_data_of(drain(*ch.job_rx).at(0));
  EXPECT_GE(data.sensor_result().timestamp(), before);
  EXPECT_LE(data.sensor_result().timestamp(), after);
  // The text is the same instant: its whole seconds match the milliseconds.
  const std::int64_t seconds = data.sensor_result().timestamp() / 1000;
  // The first 19 characters run from the year to the seconds, as in 2023-11-14T22:13:20, which
  // leaves any fraction of a second and the offset out of the comparison.
  EXPECT_EQ(data.time().substr(0, 19), protobuf_messages::result_time_text(seconds, 0).substr(0, 19));
  for (const auto& e : log.events()) EXPECT_NE(e.level, Level::Error) << e.message;
}

}  // namespace
}  // namespace korva::korvaprobe
