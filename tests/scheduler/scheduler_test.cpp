#include "scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "momo/momo_test_support.h"
#include "qel_logger/subscriber.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

// Fatal checks inside coroutines, where gtest's ASSERT_* cannot return.
#define CO_ASSERT_TRUE(condition)          \
  if (!(condition)) {                      \
    ADD_FAILURE() << "false: " #condition; \
    co_return;                             \
  }
#define CO_ASSERT_EQ(a, b) \
  EXPECT_EQ(a, b);         \
  if (!((a) == (b))) co_return

namespace korva::scheduler {
namespace {

using namespace std::chrono_literals;
using qel_logger::CaptureOutput;
using qel_logger::Level;
using runtime::ManualClock;
using runtime::SystemClock;

momo::SensorSettings settings_for(std::optional<std::string> host) {
  ::zephon::SensorDataMessage data;
  if (host) (*data.mutable_settings())["host"] = *host;
  (*data.mutable_settings())["sensorkind"] = "acme.net.ping";
  return std::move(*momo::SensorSettings::decrypt(std::move(data), momo::testing::key_pair()));
}

JobCommand periodic(std::int32_t job, std::uint64_t interval, std::optional<std::string> host = "10.0.0.1") {
  return JobCommand{JobCommand::Periodic{interval, settings_for(std::move(host)), job}};
}

JobCommand unscheduled(std::int32_t job) {
  return JobCommand{JobCommand::Unscheduled{settings_for("a"), job}};
}
JobCommand meta_scan(std::int32_t job) { return JobCommand{JobCommand::MetaScan{settings_for("a"), job}}; }
JobCommand check(std::int32_t job) { return JobCommand{JobCommand::Check{settings_for("a"), job}}; }
JobCommand trigger(std::int32_t job) { return JobCommand{JobCommand::Trigger{job}}; }
JobCommand remove(std::int32_t job) { return JobCommand{JobCommand::Delete{job}}; }
JobCommand clear_all() { return JobCommand{JobCommand::ClearAll{}}; }

// "Scan sensor1", "Create sensor1", "DestroyAll", "Capabilities".
std::string describe(const MomoSourceCommand& command) {
  if (const auto* instance = std::get_if<momo_source::command::Instance>(&command)) {
    const std::string event = std::visit(
        [](const auto& e) -> std::string {
          if constexpr (requires { std::decay_t<decltype(e)>::kName; }) {
            return std::decay_t<decltype(e)>::kName;
          } else {
            return "completion";
          }
        },
        instance->event);
    return event + " " + subjects::job_id_display(instance->job);
  }
  return std::holds_alternative<momo_source::command::DestroyAll>(command) ? "DestroyAll" : "Capabilities";
}

SystemClock::time_point utc(int hours, int minutes, int seconds) {
  using namespace std::chrono;
  return sys_days(year(2026) / 3 / 14) + hours * 1h + minutes * 1min + seconds * 1s;
}

// A scheduler task on a one-thread runtime with a manual clock, and the test's ends of its channels.
class Harness {
 public:
  explicit Harness(SystemClock::time_point start = utc(12, 0, 0), std::size_t momo_capacity = 4096)
      : clock_(start), capture_(std::make_shared<CaptureOutput>()) {
    auto sub = std::make_shared<qel_logger::Subscriber>();
    sub->outputs.push_back(capture_);
    qel_logger::install(std::move(sub));
    auto [job_tx, job_rx] = runtime::make_channel<JobCommand>(64);
    auto [momo_tx, momo_rx] = runtime::make_channel<MomoSourceCommand>(momo_capacity);
    job_tx_.emplace(std::move(job_tx));
    job_rx_.emplace(std::move(job_rx));
    momo_tx_.emplace(std::move(momo_tx));
    momo_rx_.emplace(std::move(momo_rx));
  }
  ~Harness() { qel_logger::uninstall(); }

  // Runs the test body beside the scheduler task (started with the given counter).
  void run(std::uint64_t action_counter, std::function<asio::awaitable<void>(Harness&)> body) {
    rt_.block_on([](Harness& h, std::uint64_t counter, auto body) -> asio::awaitable<void> {
      Scheduler scheduler(counter, h.clock_);
      h.metrics_.emplace(scheduler.metrics_tx.subscribe());
      const auto ex = co_await asio::this_coro::executor;
      auto task =
          Scheduler::run(std::move(scheduler), std::move(*h.job_rx_), std::move(*h.momo_tx_), h.shutdown);
      h.task_.emplace(runtime::spawn(ex, std::move(task)));
      h.job_rx_.reset();
      h.momo_tx_.reset();
      co_await h.idle();  // the first tick comes at once
      co_await body(h);
    }(*this, action_counter, std::move(body)));
  }

  // Waits until the scheduler has handled everything and waits on the clock again: `waits` clock waits
  // (the interval, and the timetable while it has a stream).
  asio::awaitable<void> idle(std::size_t waits = 1) {
    for (int i = 0; i < 100000; ++i) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      if (job_tx_->len() == 0 && clock_.pending_waits() == waits) co_return;
    }
    ADD_FAILURE() << "the scheduler did not come to rest";
  }
  // Lets the scheduler run for a while without waiting for it to rest.
  asio::awaitable<void> yield() {
    for (int i = 0; i < 200; ++i)
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }

  // Queues a command for the scheduler (then wait with idle()). g++ 12 destroys the temporaries of a
  // co_await's full expression twice, so commands are never built inside one.
  void post(JobCommand command) { EXPECT_TRUE(job_tx_->try_send(std::move(command)).ok()); }
  // Moves the clock on by `d`, lets the scheduler rest and returns what it sent meanwhile.
  asio::awaitable<std::vector<std::string>> advance(runtime::SteadyDuration d, std::size_t waits = 1) {
    clock_.advance(d);
    co_await idle(waits);
    co_return drain();
  }
  // The momo-source commands sent so far and not yet taken.
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    while (auto command = momo_rx_->try_recv()) out.push_back(describe(*command));
    return out;
  }
  std::optional<MomoSourceCommand> take() { return momo_rx_->try_recv(); }

  ManualClock& clock() { return clock_; }
  runtime::Sender<JobCommand>& jobs() { return *job_tx_; }
  runtime::Receiver<MomoSourceCommand>& momo() { return *momo_rx_; }
  void close_momo() { momo_rx_.reset(); }
  void close_jobs() { job_tx_.reset(); }
  runtime::WatchReceiver<metrics::Metrics>& metrics() { return *metrics_; }
  runtime::JoinHandle<Scheduler>& task() { return *task_; }
  const CaptureOutput& log() const { return *capture_; }
  std::vector<qel_logger::CapturedEvent> scheduler_events() const {
    std::vector<qel_logger::CapturedEvent> out;
    for (auto& e : capture_->events()) {
      if (e.target == "scheduler" && e.level >= Level::Info) out.push_back(e);
    }
    return out;
  }

  runtime::CancellationToken shutdown;

 private:
  // The clock outlives the runtime, whose parked tasks still hold waits on it until they are destroyed.
  ManualClock clock_;
  runtime::Runtime rt_{1};
  std::shared_ptr<CaptureOutput> capture_;
  std::optional<runtime::Sender<JobCommand>> job_tx_;
  std::optional<runtime::Receiver<JobCommand>> job_rx_;
  std::optional<runtime::Sender<MomoSourceCommand>> momo_tx_;
  std::optional<runtime::Receiver<MomoSourceCommand>> momo_rx_;
  std::optional<runtime::WatchReceiver<metrics::Metrics>> metrics_;
  std::optional<runtime::JoinHandle<Scheduler>> task_;
};

using Scans = std::vector<std::string>;

// Three 60-second jobs of one host, added while the counter stands at 99: scanned at the ticks 100, 105 and
// 110, then every 60 ticks, and on no other tick.
TEST(SchedulerTask, SpreadsTheJobsOfOneHostAsTheFormulaSays) {
  Harness h;
  h.run(98, [](Harness& h) -> asio::awaitable<void> {
    for (std::int32_t id : {1, 2, 3}) {
      h.post(periodic(id, 60));
      co_await h.idle();
    }
    EXPECT_EQ(h.drain(), (Scans{"Create sensor1", "Create sensor2", "Create sensor3"}));
    std::map<std::uint64_t, Scans> scans;
    for (std::uint64_t t = 99; t <= 230; ++t) {
      auto sent = co_await h.advance(1s);
      if (!sent.empty()) scans[t] = sent;
    }
    const std::map<std::uint64_t, Scans> expected = {
        {100, {"Scan sensor1"}}, {105, {"Scan sensor2"}}, {110, {"Scan sensor3"}},
        {160, {"Scan sensor1"}}, {165, {"Scan sensor2"}}, {170, {"Scan sensor3"}},
        {220, {"Scan sensor1"}}, {225, {"Scan sensor2"}}, {230, {"Scan sensor3"}}};
    EXPECT_EQ(scans, expected);
    EXPECT_EQ(h.metrics().get().sensor_scan_count, 9u);
  });
}

// Each further host starts seven ticks later; the map order decides which host is first.
TEST(SchedulerTask, KeepsHostsSevenTicksApart) {
  Harness h;
  h.run(0, [](Harness& h) -> asio::awaitable<void> {
    h.post(periodic(1, 60, "a"));
    co_await h.idle();
    h.post(periodic(2, 60, "b"));
    co_await h.idle();
    h.post(periodic(3, 60, "c"));
    co_await h.idle();
    h.drain();
    std::map<std::string, std::uint64_t> first_scan;
    for (std::uint64_t t = 1; t <= 60; ++t) {
      const auto sent = co_await h.advance(1s);
      for (const auto& scan : sent) first_scan.emplace(scan, t);
    }
    CO_ASSERT_EQ(first_scan.size(), 3u);
    // Assigned at counter 1: base 2, hosts at 2, 9 and 16 in some order.
    std::vector<std::uint64_t> ticks;
    for (const auto& [scan, t] : first_scan) ticks.push_back(t);
    std::sort(ticks.begin(), ticks.end());
    EXPECT_EQ(ticks, (std::vector<std::uint64_t>{2, 9, 16}));
  });
}

// A job whose interval is five seconds is scanned on every fifth tick and on no other; a stall of the clock
// gives one overdue tick, not the ticks it missed, so the schedule moves on by handled ticks.
TEST(SchedulerTask, ScansADueJobOnItsTicksAndSkipsMissedTicks) {
  Harness h;
  h.run(0, [](Harness& h) -> asio::awaitable<void> {
    h.post(periodic(5, 5));
    co_await h.idle();
    h.post(periodic(1, 1, "other"));
    co_await h.idle();
    h.drain();
    std::vector<std::uint64_t> due_at;
    for (std::uint64_t t = 1; t <= 15; ++t) {
      const auto sent = co_await h.advance(1s);
      EXPECT_EQ(std::count(sent.begin(), sent.end(), "Scan sensor1"), 1) << "the 1-second job at tick " << t;
      if (std::count(sent.begin(), sent.end(), "Scan sensor5") == 1) due_at.push_back(t);
    }
    CO_ASSERT_EQ(due_at.size(), 3u);
    EXPECT_EQ(due_at[1], due_at[0] + 5);
    EXPECT_EQ(due_at[2], due_at[0] + 10);

    // Ten seconds pass while the scheduler cannot run: one tick comes, not ten.
    const auto stalled = co_await h.advance(10s);
    EXPECT_EQ(std::count(stalled.begin(), stalled.end(), "Scan sensor1"), 1);
    // The counter moved by one: the five-second job keeps its phase in handled ticks.
    std::vector<std::uint64_t> after;
    for (std::uint64_t t = 17; t <= 26; ++t) {
      const auto sent = co_await h.advance(1s);
      if (std::count(sent.begin(), sent.end(), "Scan sensor5") == 1) after.push_back(t);
    }
    for (std::uint64_t t : after) EXPECT_EQ((t - due_at[0]) % 5, 0u) << t;
    EXPECT_EQ(after.size(), 2u);
  });
}

TEST(SchedulerTask, ForwardsEveryCommandKind) {
  Harness h;
  h.run(0, [](Harness& h) -> asio::awaitable<void> {
    h.post(unscheduled(1));
    co_await h.idle();
    h.post(meta_scan(2));
    co_await h.idle();
    h.post(check(3));
    co_await h.idle();
    h.post(trigger(4));
    co_await h.idle();
    h.post(JobCommand{JobCommand::Capabilities{{momo::Capability::PersistentData}}});
    co_await h.idle();
    EXPECT_EQ(h.drain(), (Scans{"ScanPaused sensor1", "MetaScan meta2", "Check check3", "Scan sensor4",
                                "Capabilities"}));
    // None of them is scheduled: no tick scans anything.
    for (int t = 0; t < 70; ++t) {
      const auto sent = co_await h.advance(1s);
      EXPECT_EQ(sent, Scans{});
    }
    EXPECT_EQ(h.metrics().get().sensor_scan_count, 0u) << "triggers, meta scans and checks are not counted";
  });
}

TEST(SchedulerTask, PassesSettingsAndCapabilitiesOn) {
  Harness h;
  h.run(0, [](Harness& h) -> asio::awaitable<void> {
    h.post(periodic(1, 60, "db.example"));
    co_await h.idle();
    h.post(JobCommand{JobCommand::Capabilities{{momo::Capability::PersistentData}}});
    co_await h.idle();
    auto create = h.take();
    CO_ASSERT_TRUE(create);
    auto& instance = std::get<momo_source::command::Instance>(*create);
    EXPECT_EQ(instance.job, (subjects::JobId{subjects::JobCategory::SensorScan, 1}));
    auto& event = std::get<momo_source::instance_event::Create>(instance.event);
    EXPECT_EQ(event.settings->host(), "db.example");
    auto capabilities = h.take();
    CO_ASSERT_TRUE(capabilities);
    EXPECT_EQ(*std::get<momo_source::command::Capabilities>(*capabilities).capabilities,
              momo::CapabilitySet{momo::Capability::PersistentData});
  });
}

TEST(SchedulerTask, DeleteDestroysAndUnschedules) {
  Harness h;
  h.run(0, [](Harness& h) -> asio::awaitable<void> {
    h.post(periodic(1, 1));
    co_await h.idle();
    h.post(periodic(2, 1));
    co_await h.idle();
    EXPECT_EQ(h.drain(), (Scans{"Create sensor1", "Create sensor2"}));
    {
      const auto sent = co_await h.advance(1s);
      EXPECT_EQ(sent, (Scans{"Scan sensor1", "Scan sensor2"}));
    }
    h.post(remove(1));
    co_await h.idle();
    EXPECT_EQ(h.drain(), (Scans{"Destroy sensor1"}));
    {
      const auto sent = co_await h.advance(1s);
      EXPECT_EQ(sent, (Scans{"Scan sensor2"}));
    }
    EXPECT_FALSE(h.log().contains("Job not registered in scheduler"));

    h.post(remove(77));

    co_await h.idle();
    EXPECT_EQ(h.drain(), (Scans{"Destroy sensor77"})) << "the destroy is sent even for an unknown job";
    const auto events = h.scheduler_events();
    CO_ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, Level::Warn);
    EXPECT_EQ(events[0].message, "Job not registered in scheduler");
    EXPECT_EQ(events[0].field("job_id"), "77");
  });
}

// The core may create a job again with other settings, the host among them: the job then runs under its new
// host alone, and its delete ends it for good.
TEST(SchedulerTask, AJobCreatedAgainUnderAnotherHostIsScannedOnceAndItsDeleteEndsIt) {
  Harness h;
  h.run(0, [](Harness& h) -> asio::awaitable<void> {
    h.post(periodic(7, 1, "10.0.0.1"));
    co_await h.idle();
    h.post(periodic(7, 1, "10.0.0.2"));
    co_await h.idle();
    EXPECT_EQ(h.drain(), (Scans{"Create sensor7", "Create sensor7"}));
    {
      const auto sent = co_await h.advance(1s);
      EXPECT_EQ(sent, (Scans{"Scan sensor7"}));
    }
    h.post(remove(7));
    co_await h.idle();
    EXPECT_EQ(h.drain(), (Scans{"Destroy sensor7"}));
    for (int tick = 0; tick < 3; ++tick) {
      const auto sent = co_await h.advance(1s);
      EXPECT_EQ(sent, Scans{}) << "a deleted job is still scanned";
    }
  });
}

TEST(SchedulerTask, ClearAllSendsOneDestroyAllAndForgetsEveryJob) {
  Harness h;
  h.run(0, [](Harness& h) -> asio::awaitable<void> {
    for (std::int32_t id = 1; id <= 5; ++id) {
      h.post(periodic(id, 2, "h" + std::to_string(id)));
      co_await h.idle();
    }
    h.post(JobCommand{JobCommand::TriggerAt{{43200 + 10}, settings_for("t"), 9}});
    co_await h.idle(2);
    h.drain();
    h.post(clear_all());
    co_await h.idle();
    EXPECT_EQ(h.drain(), Scans{"DestroyAll"});
    for (int t = 0; t < 20; ++t) {
      const auto sent = co_await h.advance(1s);
      EXPECT_EQ(sent, Scans{});
    }
  });
}

TEST(SchedulerTask, APeriodicJobWithoutHostIsRefused) {
  Harness h;
  h.run(0, [](Harness& h) -> asio::awaitable<void> {
    h.post(periodic(1, 1, std::nullopt));
    co_await h.idle();
    EXPECT_EQ(h.drain(), Scans{});
    EXPECT_TRUE(h.log().contains("No host in sensor settings", Level::Error));
    {
      const auto sent = co_await h.advance(1s);
      EXPECT_EQ(sent, Scans{});
    }
    h.post(periodic(2, 1, ""));  // an empty host is a host
    co_await h.idle();
    EXPECT_EQ(h.drain(), Scans{"Create sensor2"});
    {
      const auto sent = co_await h.advance(1s);
      EXPECT_EQ(sent, Scans{"Scan sensor2"});
    }
    EXPECT_FALSE(h.shutdown.is_cancelled());
  });
}

// With a full momo-source channel the scheduler waits in the send: the job is recorded only once the Create
// was taken, and no tick is handled meanwhile.
TEST(SchedulerTask, WaitsForRoomBeforeRecordingAJob) {
  Harness h(utc(12, 0, 0), 1);
  h.run(0, [](Harness& h) -> asio::awaitable<void> {
    h.post(trigger(8));  // fills the channel
    co_await h.idle();
    h.post(periodic(1, 1));
    co_await h.yield();
    EXPECT_EQ(h.clock().pending_waits(), 0u) << "the scheduler waits in the send, not on its inputs";
    h.clock().advance(3s);
    co_await h.yield();
    // The waiting Create takes the room as soon as the receiver frees it, and only then is the job recorded:
    // the one overdue tick of the stall scans it.
    EXPECT_EQ(h.drain(), (Scans{"Scan sensor8", "Create sensor1"}));
    co_await h.yield();
    EXPECT_EQ(h.drain(), Scans{"Scan sensor1"});
    co_await h.idle();
    EXPECT_EQ(h.drain(), Scans{}) << "three seconds of stall give one tick";
    {
      const auto sent = co_await h.advance(1s);
      EXPECT_EQ(sent, Scans{"Scan sensor1"});
    }
  });
}

TEST(SchedulerTask, AClosedMomoSourceChannelCancelsTheShutdownToken) {
  Harness h;
  h.run(0, [](Harness& h) -> asio::awaitable<void> {
    h.close_momo();
    EXPECT_TRUE(h.jobs().try_send(periodic(1, 1)).ok());
    auto finished = co_await h.task().join();
    EXPECT_TRUE(finished.ok());
    if (!finished.ok()) co_return;
    EXPECT_TRUE(h.shutdown.is_cancelled());
    EXPECT_TRUE(h.log().contains("MomoSource has shut down", Level::Error));
    EXPECT_TRUE(h.log().contains("Scheduler stop requested", Level::Info));
    EXPECT_EQ(finished->periodic.job_count(), 0u) << "a job whose Create was not sent is not recorded";
  });
}

TEST(SchedulerTask, ADueScanThatCannotBeSentCancelsAndSkipsTheRestOfTheTick) {
  Harness h;
  h.run(0, [](Harness& h) -> asio::awaitable<void> {
    h.post(periodic(1, 1));
    co_await h.idle();
    h.post(periodic(2, 1));
    co_await h.idle();
    h.close_momo();
    h.clock().advance(1s);
    auto finished = co_await h.task().join();
    EXPECT_TRUE(finished.ok());
    if (!finished.ok()) co_return;
    EXPECT_TRUE(h.shutdown.is_cancelled());
    const auto events = h.log().events();
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const auto& e) { return e.message == "MomoSource has shut down"; }),
              1)
        << "the second due job of the tick is skipped";
    EXPECT_EQ(finished->metrics_tx.get().sensor_scan_count, 2u)
        << "due jobs count even when their send fails";
    EXPECT_EQ(finished->periodic.job_count(), 2u);
  });
}

TEST(SchedulerTask, EndsSilentlyWhenTheCommandChannelCloses) {
  Harness h;
  h.run(0, [](Harness& h) -> asio::awaitable<void> {
    h.post(periodic(3, 30));
    co_await h.idle();
    h.close_jobs();
    auto finished = co_await h.task().join();
    EXPECT_TRUE(finished.ok());
    if (!finished.ok()) co_return;
    EXPECT_TRUE(h.scheduler_events().empty());
    EXPECT_FALSE(h.shutdown.is_cancelled());
    EXPECT_EQ(finished->periodic.job_count(), 1u);
    EXPECT_EQ(finished->algorithm.action_counter, 1u);
    EXPECT_TRUE(h.momo().is_closed()) << "the scheduler let go of the momo source's channel";
    EXPECT_EQ(
        finished->debug(),
        "Scheduler { algorithm: Quelm { action_counter: 1 }, periodic: Periodic({\"10.0.0.1\": [Job { id: "
        "3, action_index: 0 }]}), trigger_at: <timetable>, metrics_tx: WatchSender(Metrics { "
        "sensor_scan_count: 0, channel_load: 0 }) }");
  });
}

TEST(SchedulerTask, EndsOnTheShutdownToken) {
  Harness h;
  h.run(0, [](Harness& h) -> asio::awaitable<void> {
    h.shutdown.cancel();
    auto finished = co_await h.task().join();
    EXPECT_TRUE(finished.ok());
    const auto events = h.scheduler_events();
    CO_ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "Scheduler stop requested");
  });
}

// The timetable on the UTC day: registered at 23:59:50 with offsets for 23:59:55 and 00:00:05, it fires at
// 23:59:55, ten seconds later just after midnight, and then again a day after each.
TEST(SchedulerTask, RunsTheTimetableAcrossMidnightUtc) {
  Harness h(utc(23, 59, 50));
  h.run(0, [](Harness& h) -> asio::awaitable<void> {
    h.post(JobCommand{JobCommand::TriggerAt{{5, 86395}, settings_for("t"), 4}});
    co_await h.idle(2);
    EXPECT_EQ(h.drain(), Scans{"Create sensor4"});
    {
      const auto sent = co_await h.advance(4s, 2);
      EXPECT_EQ(sent, Scans{});
    }
    {
      const auto sent = co_await h.advance(1s, 2);  // 23:59:55
      EXPECT_EQ(sent, Scans{"Scan sensor4"});
    }
    {
      const auto sent = co_await h.advance(9s, 2);
      EXPECT_EQ(sent, Scans{});
    }
    {
      const auto sent = co_await h.advance(1s, 2);  // 00:00:05
      EXPECT_EQ(sent, Scans{"Scan sensor4"});
    }
    {
      const auto sent = co_await h.advance(86389s, 2);
      EXPECT_EQ(sent, Scans{});
    }
    {
      const auto sent = co_await h.advance(1s, 2);  // 23:59:55 the next day
      EXPECT_EQ(sent, Scans{"Scan sensor4"});
    }
    {
      const auto sent = co_await h.advance(10s, 2);  // 00:00:05
      EXPECT_EQ(sent, Scans{"Scan sensor4"});
    }
    EXPECT_TRUE(h.log().contains_prefix("Trigger for 4 at "));
    EXPECT_EQ(h.metrics().get().sensor_scan_count, 0u) << "timetable firings are not counted";

    // Deleting removes the timetable when no periodic job has the number.
    h.post(remove(4));
    co_await h.idle();
    EXPECT_EQ(h.drain(), Scans{"Destroy sensor4"});
    {
      const auto sent = co_await h.advance(86400s);
      EXPECT_EQ(sent, Scans{});
    }
    EXPECT_FALSE(h.log().contains("Job not registered in scheduler"));
  });
}

// Registered at 10:00:00 with offsets for 11:00 and 09:00 (given out of order): 11:00 the same day, then
// 09:00 and 11:00 every day.
TEST(SchedulerTask, TimetableFiresOffsetsInAscendingOrder) {
  Harness h(utc(10, 0, 0));
  h.run(0, [](Harness& h) -> asio::awaitable<void> {
    h.post(JobCommand{JobCommand::TriggerAt{{39600, 32400}, settings_for("t"), 1}});
    co_await h.idle(2);
    h.post(JobCommand{JobCommand::TriggerAt{{}, settings_for("t"), 2}});  // never fires, dropped
    co_await h.idle(2);
    h.drain();
    std::vector<std::pair<std::string, std::string>> fired;
    std::int64_t elapsed = 0;
    for (const std::int64_t step : {3599, 1, 79199, 1, 7199, 1, 79199, 1}) {
      const auto sent = co_await h.advance(std::chrono::seconds(step), 2);
      elapsed += step;
      if (!sent.empty()) fired.emplace_back(std::to_string(elapsed), sent.front());
    }
    const std::vector<std::pair<std::string, std::string>> expected = {{"3600", "Scan sensor1"},
                                                                       {"82800", "Scan sensor1"},
                                                                       {"90000", "Scan sensor1"},
                                                                       {"169200", "Scan sensor1"}};
    EXPECT_EQ(fired, expected);
  });
}

// Registered in the very second of an offset: that offset is a day away, and the later offsets of the day
// wait behind it.
TEST(SchedulerTask, TimetablePostponesTheOffsetOfTheCurrentSecondByADay) {
  Harness h(utc(10, 0, 0));
  h.run(0, [](Harness& h) -> asio::awaitable<void> {
    h.post(JobCommand{JobCommand::TriggerAt{{39600, 32400, 36000}, settings_for("t"), 1}});
    co_await h.idle(2);
    h.drain();
    std::vector<std::int64_t> fired;
    std::int64_t elapsed = 0;
    for (int i = 0; i < 30; ++i) {
      const auto sent = co_await h.advance(1h, 2);
      elapsed += 3600;
      if (!sent.empty()) fired.push_back(elapsed / 3600);
    }
    // 10:00 and 11:00 the next day (hours 24 and 25), then 09:00 the day after (hour 47).
    EXPECT_EQ(fired, (std::vector<std::int64_t>{24, 25}));
    const auto sent = co_await h.advance(17h, 2);
    EXPECT_EQ(sent, Scans{"Scan sensor1"});
  });
}

// A job both periodic and in a timetable loses only its periodic listing to a delete.
TEST(SchedulerTask, DeleteOfAJobInBothRemovesOnlyThePeriodicListing) {
  Harness h(utc(0, 0, 0));
  h.run(0, [](Harness& h) -> asio::awaitable<void> {
    h.post(JobCommand{JobCommand::TriggerAt{{100}, settings_for("t"), 6}});
    co_await h.idle(2);
    h.post(periodic(6, 1));
    co_await h.idle(2);
    h.drain();
    {
      const auto sent = co_await h.advance(1s, 2);
      EXPECT_EQ(sent, Scans{"Scan sensor6"});
    }
    h.post(remove(6));
    co_await h.idle(2);
    h.drain();
    {
      const auto sent = co_await h.advance(98s, 2);
      EXPECT_EQ(sent, Scans{});
    }
    const auto fired = co_await h.advance(1s, 2);
    EXPECT_EQ(fired, Scans{"Scan sensor6"}) << "the timetable still fires at 00:01:40";
  });
}

TEST(SchedulerTask, MetricsChangeOnlyWhenATickCountsOrTheLoadMoves) {
  Harness h;
  h.run(0, [](Harness& h) -> asio::awaitable<void> {
    EXPECT_FALSE(h.metrics().has_changed()) << "a tick without due jobs and load leaves the channel alone";
    h.post(periodic(1, 1, "a"));
    co_await h.idle();
    h.post(periodic(2, 1, "b"));
    co_await h.idle();
    h.drain();
    co_await h.advance(1s);
    EXPECT_TRUE(h.metrics().has_changed());
    EXPECT_EQ(h.metrics().borrow_and_update()->sensor_scan_count, 2u);
    h.post(trigger(1));
    co_await h.idle();
    co_await h.advance(1s);
    EXPECT_EQ(h.metrics().borrow_and_update()->sensor_scan_count, 4u);
  });
}

// on_tick on its own: the load it is given is the load reported.
TEST(SchedulerTick, ReportsTheChannelLoadItWasGiven) {
  ManualClock clock;
  runtime::Runtime rt(1);
  rt.block_on([](ManualClock& clock) -> asio::awaitable<void> {
    Scheduler scheduler(0, clock);
    auto rx = scheduler.metrics_tx.subscribe();
    auto [momo_tx, momo_rx] = runtime::make_channel<MomoSourceCommand>(8);
    runtime::CancellationToken token;
    bool jobs_changed = false;
    co_await scheduler.on_tick(5, jobs_changed, momo_tx, token);
    EXPECT_TRUE(rx.has_changed());
    EXPECT_EQ(rx.get(), (metrics::Metrics{0, 5}));
    rx.borrow_and_update();
    co_await scheduler.on_tick(5, jobs_changed, momo_tx, token);
    EXPECT_FALSE(rx.has_changed());
    co_await scheduler.on_tick(0, jobs_changed, momo_tx, token);
    EXPECT_EQ(rx.get(), (metrics::Metrics{0, 0}));
    EXPECT_EQ(scheduler.algorithm.action_counter, 3u);
  }(clock));
}

TEST(SchedulerMetrics, JsonAndSchema) {
  EXPECT_EQ(metrics::Metrics{}.to_json().dump(), R"({"channel_load":0,"sensor.scan.count":0})");
  EXPECT_EQ((metrics::Metrics{18446744073709551615ull, 3}).to_json().dump(),
            R"({"channel_load":3,"sensor.scan.count":18446744073709551615})");
  EXPECT_EQ(metrics::Metrics::name(), "Scheduler");
  const auto schema = metrics::Metrics::schema();
  EXPECT_EQ(schema["type"], "object");
  EXPECT_EQ(schema["description"], "Accumulated metrics of the scheduler.");
  EXPECT_EQ(schema["required"], (nlohmann::ordered_json{"sensor.scan.count", "channel_load"}));
  std::vector<std::string> order;
  for (const auto& [key, value] : schema["properties"].items()) order.push_back(key);
  EXPECT_EQ(order, (std::vector<std::string>{"sensor.scan.count", "channel_load"}));
  EXPECT_EQ(schema["properties"]["sensor.scan.count"]["format"], "uint64");
  EXPECT_EQ(
      schema["properties"]["sensor.scan.count"]["description"],
      "The number of sensor scans the probe performed since start.\n\nThis counter can be used to derive "
      "the scans per second. A metric measuring the load of the\nprobe.");
  EXPECT_EQ(schema["properties"]["channel_load"]["description"],
            "The number of elements waiting in the scheduler-inbound channel.");
}

}  // namespace
}  // namespace korva::scheduler
