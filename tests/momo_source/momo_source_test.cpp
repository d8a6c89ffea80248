/*
 * Drives the momo source in two ways. The task tests send commands through RunningSource, wait
 * with eventually until module calls, errors, log lines or metrics show the effect, then close and
 * join to get the source back and inspect it. The others call on_event, process_effect, handle or
 * update_metrics directly, so each step is done when the call returns. In the task tests the waits
 * between steps matter, since module operations end in their own time. A final test covers the
 * JSON and schema of the metrics record.
 */
#include "momo_source/momo_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "momo_source/source_fixture.h"
#include "protobuf_messages/decode.h"
#include "qel_crypto/test_encryption.h"
#include "qel_logger/subscriber.h"

namespace korva::momo_source {
namespace {

using namespace testing;
using qel_logger::Level;
namespace ev = instance_event;

using MomoSourceTest = SourceTest;

// Takes what is queued at this moment without waiting: try_recv gives nothing once the queue is
// empty, which ends the loop. An element sent later would be missed, so the tests call this after
// the source has been joined.
std::vector<protobuf_messages::PackedElement> drain_channel(
    runtime::Receiver<protobuf_messages::PackedElement>& rx) {
  std::vector<protobuf_messages::PackedElement> out;
  while (auto element = rx.try_recv()) out.push_back(std::move(*element));
  return out;
}

::zephon::JobDataMessage decoded(const protobuf_messages::PackedElement& element) {
  ::zephon::JobDataMessage message;
  // EXPECT and not ASSERT, since a fatal assertion returns without a value and does not compile in
  // a function that returns one. After a failed parse the caller gets whatever was read.
  EXPECT_TRUE(message.ParseFromArray(element.payload.data(), static_cast<int>(element.payload.size())));
  return message;
}

TEST_F(MomoSourceTest, CreatesScansAndDestroysAWellBehavedSensor) {
  run([&]() -> asio::awaitable<void> {
    RunningSource running(rt_, source());
    running.send(command_for(sensor_job(7), ev::Create{kind("korva.good.ping", "first")}));
    // Sent without waiting, so it may arrive while the creation still runs. It is then kept as the
    // follow-up of the Creating state and starts when the creation has succeeded.
    running.send(command_for(sensor_job(7), ev::Scan{}));
    // A Destroy while the creation runs would drop the queued scan.
    EXPECT_TRUE(co_await eventually([&] { return good().calls().size() == 2; }));
    // The second call has been made but may not have ended. A Destroy that arrives during the scan
    // takes effect after it, so the order of the three calls holds either way.
    running.send(command_for(sensor_job(7), ev::Destroy{}));
    EXPECT_TRUE(co_await eventually([&] { return good().calls().size() == 3; }));
    MomoSource back = co_await running.close_and_join();
    EXPECT_TRUE(back.instances().empty());
    EXPECT_EQ(back.open_requests(), 0u);
  });
  const auto calls = good().calls();
  EXPECT_EQ(functions(good()),
            (std::vector<std::string>{"CreateSensorInstance", "ExecuteSensorScan", "DestroySensorInstance"}));
  // The module is given the number of the job, 7, as the id in each call.
  for (const auto& call : calls) EXPECT_EQ(call.id, 7u);
  // Request 0 belongs to the creation. Decoding it shows that the name and the settings crossed
  // the module boundary intact.
  auto request = protobuf_messages::decode_sensor_data(good().request(0));
  ASSERT_TRUE(request.ok());
  EXPECT_EQ(request->name(), "first");
  EXPECT_EQ(request->settings().at("sensorkind"), "korva.good.ping");
}

TEST_F(MomoSourceTest, ScanPausedCreatesScansOnceAndDestroys) {
  run([&]() -> asio::awaitable<void> {
    RunningSource running(rt_, source());
    // One command leads to three module calls: the instance starts as Creating(ScanDestroy), and
    // the end of each operation starts the next without another command.
    running.send(command_for(sensor_job(3), ev::ScanPaused{kind("korva.good.ping")}));
    EXPECT_TRUE(co_await eventually([&] { return good().calls().size() == 3; }));
    MomoSource back = co_await running.close_and_join();
    EXPECT_TRUE(back.instances().empty());
  });
  EXPECT_EQ(functions(good()),
            (std::vector<std::string>{"CreateSensorInstance", "ExecuteSensorScan", "DestroySensorInstance"}));
}

// Simulation and missing capabilities store their failed states without the module; a Scan then reports
// the failure to the core.
TEST_F(MomoSourceTest, FailedCreationsCallNoModuleAndScansReportTheirCodes) {
  // Sixteen places are more than the two errors expected, so neither can be dropped because the
  // channel is full.
  auto [errors_tx, errors_rx] = runtime::make_channel<protobuf_messages::PackedElement>(16);
  run([&]() -> asio::awaitable<void> {
    RunningSource running(rt_, source().with_error_sender(errors_tx));
    auto simulated = sensor_settings({{"sensorkind", "korva.good.ping"}, {"simulate", "1"}});
    running.send(command_for(sensor_job(1), ev::Create{boxed(std::move(simulated))}));
    // "store" needs PersistentData, which no capability set has announced yet.
    running.send(command_for(sensor_job(2), ev::Create{kind("korva.good.store")}));
    // The creations above report nothing and merely store their failed states. It takes these
    // scans to emit the errors, hence two messages from four commands.
    running.send(command_for(sensor_job(1), ev::Scan{}));
    running.send(command_for(sensor_job(2), ev::Scan{}));
    EXPECT_TRUE(co_await eventually([&] { return errors_rx.len() == 2; }));
    MomoSource back = co_await running.close_and_join();
    // The module id is that of the good module although it is not called: the lookup of the module
    // comes before the simulated failure.
    EXPECT_EQ(debug_string(back.instances().at(sensor_job(1))),
              "Instance { state: Failed(Simulation), module_id: " + std::to_string(good_index_) + " }");
    EXPECT_EQ(debug_string(back.instances().at(sensor_job(2)).state),
              "Failed(MissingCapabilities({PersistentData}))");
  });
  EXPECT_TRUE(good().calls().empty());
  // The rows follow the order of the scans, job 1 before job 2, because the elements are compared
  // by position.
  const struct {
    std::int32_t job;
    std::int32_t code;
    std::string text;
  } expected[] = {{1, 34, "#O34"},
                  {2, 102, "Sensor is incompatible, due to missing capabilities {PersistentData}"}};
  const auto elements = drain_channel(errors_rx);
  ASSERT_EQ(elements.size(), 2u);
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const auto message = decoded(elements[i]);
    // The job number is carried twice, on the packed element and as sensor_id inside the message,
    // and both must agree.
    EXPECT_EQ(elements[i].job_id, expected[i].job);
    EXPECT_TRUE(message.time().empty());
    ASSERT_TRUE(message.has_sensor_result());
    const auto& result = message.sensor_result();
    EXPECT_EQ(result.response(), 2);
    EXPECT_EQ(result.sensor_id(), expected[i].job);
    EXPECT_EQ(result.error_code(), expected[i].code);
    EXPECT_EQ(result.message(), expected[i].text);
    // An error carries no measurement, so the timestamp, the channel size and the change flag stay
    // at their defaults, like the empty time above.
    EXPECT_EQ(result.timestamp(), 0);
    EXPECT_EQ(result.channel_size(), 0);
    EXPECT_FALSE(result.change_notification());
  }
}

TEST_F(MomoSourceTest, AnnouncedCapabilitiesLetTheSensorRun) {
  run([&]() -> asio::awaitable<void> {
    RunningSource running(rt_, source());
    // Must go ahead of the Create: commands are taken in the order sent, so the check of
    // requirements already knows PersistentData. Without the announcement the same Create ends in
    // Failed(MissingCapabilities).
    running.send(command::Capabilities{Box(CapabilitySet{Capability::PersistentData})});
    running.send(command_for(sensor_job(2), ev::Create{kind("korva.good.store")}));
    EXPECT_TRUE(co_await eventually([&] { return good().calls().size() == 1; }));
    co_await running.close_and_join();
  });
  EXPECT_EQ(functions(good()), (std::vector<std::string>{"CreateSensorInstance"}));
}

// A hanging creation becomes a Failed(Timeout) zombie after the time-out; the other instance scans on
// meanwhile, DestroyAll leaves the zombie in place and its scans report the time-out.
TEST_F(MomoSourceTest, AHangingModuleCallBecomesAZombieWhileOthersScan) {
  qel_logger::ScopedCapture capture(Level::Warn);
  auto [errors_tx, errors_rx] = runtime::make_channel<protobuf_messages::PackedElement>(16);
  std::size_t scans_while_hanging = 0;
  run([&]() -> asio::awaitable<void> {
    // The argument is the time-out for operations, as the "Operation exceeded 1 seconds" line
    // below confirms. A short one keeps the wait for the zombie short.
    MomoSource created = source(1s).with_error_sender(errors_tx);
    // Subscribed before the source is moved into RunningSource, as it can no longer be asked
    // afterwards. The receiver goes on working and is read again after the join.
    auto zombies = created.subscribe_zombies();
    RunningSource running(rt_, std::move(created));
    running.send(command_for(sensor_job(10), ev::Create{kind("korva.hang.ping")}));
    running.send(command_for(sensor_job(20), ev::Create{kind("korva.good.ping")}));
    EXPECT_TRUE(co_await eventually([&] { return hang().calls().size() == 1; }));
    // Each turn sends a scan to the healthy instance and sleeps, until the time-out shows as a
    // zombie. With one second and 20 ms a turn that is at most about 50 scans, far above the more
    // than 3 required below.
    while (zombies.get().zombie_count == 0) {
      running.send(command_for(sensor_job(20), ev::Scan{}));
      co_await runtime::sleep(20ms);
    }
    // One call is the creation of job 20, the rest are scans: 12 calls would give 11 scans.
    scans_while_hanging = good().calls().size() - 1;
    // Goes before the scan of job 10, so that scan finds out whether the zombie outlived
    // DestroyAll. A removed instance would answer with a "No instance" error and nothing would
    // reach the error channel.
    running.send(command::DestroyAll{});
    running.send(command_for(sensor_job(10), ev::Scan{}));
    EXPECT_TRUE(co_await eventually([&] { return functions(good()).back() == "DestroySensorInstance"; }));
    EXPECT_TRUE(co_await eventually([&] { return errors_rx.len() == 1; }));
    MomoSource back = co_await running.close_and_join();
    EXPECT_EQ(back.instances().size(), 1u);
    EXPECT_EQ(debug_string(back.instances().at(sensor_job(10)).state), "Failed(Timeout)");
    EXPECT_EQ(zombies.get().zombie_count, 1u);
  });
  EXPECT_GT(scans_while_hanging, 3u) << "the other instance kept scanning during the hang";
  EXPECT_TRUE(capture->contains("Operation exceeded 1 seconds", Level::Error));
  EXPECT_TRUE(capture->contains("skipping destruction for undead momo", Level::Warn));
  const auto message = decoded(drain_channel(errors_rx).at(0));
  EXPECT_EQ(message.sensor_result().message(), "Instance action timed out");
  EXPECT_EQ(message.sensor_result().error_code(), 103);
  // The function is looked up by its name at run time; decltype of the declaration supplies the
  // signature for the call.
  EXPECT_EQ(hang().function<decltype(TestModule_Waiting)>("TestModule_Waiting")(), 1u)
      << "the abandoned call is still inside the module";
}

// The task does not return while operations run after the channel closed: it applies their completions
// first. Instances left Idle stay until shutdown destroys them.
TEST_F(MomoSourceTest, ClosingTheChannelDrainsRunningOperationsFirst) {
  qel_logger::ScopedCapture capture(Level::Trace);
  run([&]() -> asio::awaitable<void> {
    MomoSource created = source();
    auto metrics = created.subscribe_zombies();
    RunningSource running(rt_, std::move(created));
    running.send(command_for(sensor_job(1), ev::Create{kind("korva.good.ping")}));
    // These three creations block inside the hanging module until its gate is opened, which keeps
    // three requests open across the close.
    for (std::int32_t id = 2; id <= 4; ++id) {
      running.send(command_for(sensor_job(id), ev::Create{kind("korva.hang.ping")}));
    }
    // The good module having been called is not enough: the task must have applied that creation's end
    // before the close, or it would count among the ones serviced while draining. Four instances with
    // three open requests says it has, as the hanging ones cannot end yet.
    EXPECT_TRUE(co_await eventually([&] {
      const auto m = metrics.get();
      return m.instance_count == 4 && m.open_requests == 3 && hang().calls().size() == 3 &&
             good().calls().size() == 1;
    }));
    running.close();
    // Gives a task that wrongly returns on close the time to do so, which the next check would
    // then see.
    co_await runtime::sleep(300ms);
    EXPECT_FALSE(running.finished()) << "three creations are still running";
    // Has to come before the join: the creations cannot end until the gate is open, and the task
    // waits for them.
    hang().function<decltype(TestModule_OpenGate)>("TestModule_OpenGate")();
    MomoSource back = co_await running.close_and_join();
    EXPECT_EQ(back.instances().size(), 4u);
    for (const auto& [job, instance] : back.instances()) EXPECT_EQ(debug_string(instance.state), "Idle");
    co_await back.shutdown();
    EXPECT_TRUE(back.instances().empty());
    EXPECT_EQ(back.open_requests(), 0u);
  });
  // The task serviced the three creations before it returned; shutdown then serviced four destructions.
  std::size_t serviced = 0;
  // Stays false if the shutdown line is missing, in which case the checks inside the loop would
  // not run and nothing else would notice.
  bool returned = false;
  // The events are walked in the order they were logged. The count stands at 3 when the task's
  // shutdown line comes by and ends at 3 + 4 = 7 after the destructions.
  for (const auto& event : capture->events()) {
    if (event.message == "Servicing remaining momo event") ++serviced;
    if (event.message != "Momo source shut down.") continue;
    EXPECT_EQ(serviced, 3u);
    EXPECT_EQ(event.level, Level::Info);
    EXPECT_NE(event.field("instances_at_exit").value_or("").find("Instance { state: Idle"),
              std::string::npos);
    returned = true;
  }
  EXPECT_TRUE(returned);
  EXPECT_EQ(serviced, 7u);
  const std::string c = "CreateSensorInstance";
  const std::string d = "DestroySensorInstance";
  // The creations of all three jobs come before any destruction, since destroying begins with the
  // shutdown after the join. The check leaves open which job goes first.
  EXPECT_EQ(functions(hang()), (std::vector<std::string>{c, c, c, d, d, d}));
  EXPECT_EQ(functions(good()), (std::vector<std::string>{"CreateSensorInstance", "DestroySensorInstance"}));
}

// A completion is logged as received before the state machine takes it, as a command is.
TEST_F(MomoSourceTest, ACompletionIsLoggedAsReceivedBeforeItIsApplied) {
  qel_logger::ScopedCapture capture(Level::Trace);
  // Searches the message the state machine logs when it takes the event.
  auto applied = [&] {
    for (const auto& event : capture->events()) {
      if (event.message.find(" gets CreationSucceeded") != std::string::npos) return true;
    }
    return false;
  };
  run([&]() -> asio::awaitable<void> {
    RunningSource running(rt_, source());
    running.send(command_for(sensor_job(7), ev::Create{kind("korva.good.ping")}));
    // Waits for the later of the two expected lines, so the earlier one is in the capture too when
    // the wait ends.
    EXPECT_TRUE(co_await eventually(applied));
    co_await running.close_and_join();
  });
  // The capture is reduced to two kinds of marks. Comparing the whole list also fails when a
  // completion is received or applied twice.
  std::vector<std::string> order;
  for (const auto& event : capture->events()) {
    // The Create command is logged as "Received" as well, so the action field is needed to pick
    // out the completion.
    if (event.message == "Received" &&
        event.field("action").value_or("").find("CreationSucceeded") != std::string::npos) {
      order.emplace_back("received");
    } else if (event.message.find(" gets CreationSucceeded") != std::string::npos) {
      order.emplace_back("applied");
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"received", "applied"}));
}

TEST_F(MomoSourceTest, ADecryptedSettingReachesTheModuleButNoLogLine) {
  const std::string secret = "kettle-9f3a-secret";
  // Captures down to Trace, so that the most detailed lines are searched for the secret as well.
  qel_logger::ScopedCapture capture(Level::Trace);
  run([&]() -> asio::awaitable<void> {
    ::zephon::SensorDataMessage data;
    (*data.mutable_settings())["sensorkind"] = "korva.good.ping";
    (*data.mutable_passwords())["pw"] =
        korva::testing::encryption::hybrid_text(momo::testing::key_pair().public_key_der(), secret);
    // The password was encrypted for the public key of this same pair, so after decrypting the
    // settings hold the plain text that must not be logged.
    auto settings = momo::SensorSettings::decrypt(std::move(data), momo::testing::key_pair());
    EXPECT_TRUE(settings.ok());
    RunningSource running(rt_, source());
    running.send(command_for(sensor_job(5), ev::Create{boxed(std::move(*settings))}));
    running.send(command_for(sensor_job(5), ev::Scan{}));
    EXPECT_TRUE(co_await eventually([&] { return good().calls().size() == 2; }));
    MomoSource back = co_await running.close_and_join();
    // Done while the capture is still in place, so the lines about the destruction are searched
    // too.
    co_await back.shutdown();
  });
  auto request = protobuf_messages::decode_sensor_data(good().request(0));
  ASSERT_TRUE(request.ok());
  // Shows that the secret really passed through the source. Otherwise the search below could
  // succeed just because it was never there.
  EXPECT_EQ(request->passwords().at("pw"), secret);
  const auto events = capture->events();
  // Guards against an almost empty capture, with which the loop would pass having looked at next
  // to nothing.
  EXPECT_GT(events.size(), 10u);
  for (const auto& event : events) {
    EXPECT_EQ(event.message.find(secret), std::string::npos) << event.message;
    // Field values are kept apart from the message text, so a secret logged as a field would
    // escape the check above.
    for (const auto& [name, value] : event.fields) EXPECT_EQ(value.find(secret), std::string::npos) << name;
  }
}

TEST_F(MomoSourceTest, AFailingModuleDrivesTheInstanceIntoFailedCreation) {
  qel_logger::ScopedCapture capture(Level::Warn);
  // Sets the status the module returns from the named function; other than 0 it means failure. The
  // two numbers differ so that each log line can be traced to its call.
  good().set_status("CreateSensorInstance", 7);
  good().set_status("ExecuteSensorScan", 9);
  auto [errors_tx, errors_rx] = runtime::make_channel<protobuf_messages::PackedElement>(16);
  run([&]() -> asio::awaitable<void> {
    RunningSource running(rt_, source().with_error_sender(errors_tx));
    running.send(command_for(sensor_job(1), ev::Create{kind("korva.good.ping")}));
    // Unlike a simulated failure, a creation that fails in the module reports its error at once,
    // without a Scan asking for it.
    EXPECT_TRUE(co_await eventually([&] { return errors_rx.len() == 1; }));
    // Reset only after the first failure was reported, as the first creation might otherwise find
    // status 0 and succeed.
    good().set_status("CreateSensorInstance", 0);
    // A Create on the failed instance tries again. The calls are then the failed creation, the
    // good one and the scan, which makes the 3 waited for below.
    running.send(command_for(sensor_job(1), ev::Create{kind("korva.good.ping")}));
    running.send(command_for(sensor_job(1), ev::Scan{}));
    EXPECT_TRUE(co_await eventually([&] { return good().calls().size() == 3; }));
    MomoSource back = co_await running.close_and_join();
    EXPECT_EQ(debug_string(back.instances().at(sensor_job(1)).state), "Idle")
        << "a failed scan changes nothing";
  });
  const auto message = decoded(drain_channel(errors_rx).at(0));
  EXPECT_EQ(message.sensor_result().message(), "Sensor creation failed");
  // The time-out of a creation reports 103 as well, so it is the text that tells the two failures
  // apart.
  EXPECT_EQ(message.sensor_result().error_code(), 103);
  std::vector<std::string> failures;
  for (const auto& event : capture->events()) {
    if (event.message == "momo operation failed") failures.push_back(*event.field("error"));
  }
  // 7 comes from the first creation and 9 from the scan; the second creation returned 0 and adds
  // no line.
  EXPECT_EQ(failures, (std::vector<std::string>{"Operation returned 7", "Operation returned 9"}));
}

TEST_F(MomoSourceTest, AMissingModuleFunctionTakesTheLaunchFailurePath) {
  qel_logger::ScopedCapture capture(Level::Warn);
  run([&]() -> asio::awaitable<void> {
    RunningSource running(rt_, source());
    // The partial module does not offer the function a check needs, so this fails while launching,
    // before the module is entered.
    running.send(command_for({subjects::JobCategory::Check, 4},
                             ev::Check{boxed(sensor_settings({{"checkkind", "korva.partial.reach"}}))}));
    EXPECT_TRUE(
        co_await eventually([&] { return capture->contains("Failed to launch or service momo operation"); }));
    MomoSource back = co_await running.close_and_join();
    // A failed launch must still end the operation for the state machine, or the instance would
    // stay in Checking.
    EXPECT_TRUE(back.instances().empty()) << "the check completed and was removed";
  });
  for (const auto& event : capture->events()) {
    // That message belongs to operations that ran and returned a bad status. Here nothing ran, so
    // it must not appear.
    EXPECT_NE(event.message, "momo operation failed");
    if (event.message == "Failed to launch or service momo operation") {
      EXPECT_EQ(event.field("join_error").value_or(""), "Expected function, got error.");
      EXPECT_EQ(event.field("operation").value_or(""), "Check");
      // The id in the log joins the category and the number, so Check and 4 become check4.
      EXPECT_EQ(event.field("sensor_id").value_or(""), "check4");
    }
  }
}

// Commands handled without the task: the checks of instance creation and their errors.
TEST_F(MomoSourceTest, RefusedEventsAndTheirErrors) {
  qel_logger::ScopedCapture capture(Level::Warn);
  MomoSource s = source();
  // Folds both outcomes into one string: "ok: " and the effect when the event is accepted, the
  // error text when it is refused. The effect is not carried out, so no module is called and job 2
  // stays in Creating.
  auto text_of = [&](subjects::JobId job, InstanceEvent event) {
    auto applied = s.on_event(job, std::move(event));
    return applied ? std::string("ok: ") + debug_string(applied->effect) : display_string(applied.error());
  };
  // The rows share one source and depend on their order: the accepted Create for job 2 leaves an
  // instance of the good module, with which the last row's partial module then clashes.
  const struct {
    subjects::JobId job;
    InstanceEvent event;
    std::string expected;
  } cases[] = {
      {sensor_job(1), ev::Scan{}, "No instance (and not an event which creates one): Scan"},
      {sensor_job(1), ev::Destroy{}, "No instance (and not an event which creates one): Destroy"},
      {sensor_job(1), OperationCompleted::ScanFinished,
       "No instance (and not an event which creates one): ScanFinished"},
      {sensor_job(1), ev::Create{kind("korva.absent.ping")}, "Failed to find momo"},
      {sensor_job(1), ev::Create{boxed(sensor_settings({{"name", "x"}}))}, "Failed to find momo"},
      {sensor_job(1), ev::Create{kind("korva.good.nosuch")},
       "No requirements registered, ignoring request (module id: " + std::to_string(good_index_) +
           ", sensor name: nosuch"},
      {sensor_job(2), ev::Create{kind("korva.good.ping")},
       "ok: CreateSensorInstance(" + kind("korva.good.ping")->debug() + ")"},
      {sensor_job(2), ev::Create{kind("korva.partial.ping", "other")},
       "New create for existing instance but with a different momo: other"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(c.job, c.event), c.expected);
  EXPECT_TRUE(capture->contains("Module ID mismatch", Level::Warn));
  // The refused events for job 1 stored nothing, and the mismatched Create left the state of job 2
  // as it was.
  EXPECT_EQ(s.instances().size(), 1u);
  EXPECT_EQ(debug_string(s.instances().at(sensor_job(2)).state), "Creating(Nothing)");
}

// A new sensor's creation checks the module's requirements before a simulated error: a simulated Create of a
// sensor type that lacks capabilities fails for the capabilities. A ScanPaused ignores the simulation.
TEST_F(MomoSourceTest, ANewSensorChecksRequirementsBeforeSimulation) {
  auto simulated = [](const std::string& sensorkind) {
    return boxed(sensor_settings({{"sensorkind", sensorkind}, {"simulate", "1"}}));
  };
  const struct {
    InstanceEvent event;
    std::string effect;
    std::string state;  // "" when nothing is stored
  } cases[] = {
      {ev::Create{simulated("korva.good.store")}, "Noop", "Failed(MissingCapabilities({PersistentData}))"},
      {ev::ScanPaused{simulated("korva.good.store")}, "EmitError(MissingCapabilities({PersistentData}))", ""},
      {ev::Create{simulated("korva.good.ping")}, "Noop", "Failed(Simulation)"},
      {ev::ScanPaused{simulated("korva.good.ping")}, "CreateSensorInstance", "Creating(ScanDestroy)"},
  };
  MomoSource s = source();
  std::int32_t id = 0;
  for (const auto& c : cases) {
    // A new job number for each row makes its event the first for that sensor, so no state carries
    // over from the row before.
    const auto job = sensor_job(++id);
    auto applied = s.on_event(job, c.event);
    ASSERT_TRUE(applied.ok()) << id;
    EXPECT_EQ(display_string(applied->effect), c.effect) << id;
    // Uses find because the second row stores nothing. The missing entry is turned into the empty
    // string its row expects.
    const auto stored = s.instances().find(job);
    EXPECT_EQ(stored == s.instances().end() ? "" : debug_string(stored->second.state), c.state) << id;
  }
}

TEST_F(MomoSourceTest, MetaScansAndChecksSkipRequirementsAndSimulation) {
  MomoSource s = source();
  // The simulate setting would fail the Create of a sensor, but a meta scan has to be executed
  // regardless.
  const auto meta = boxed(sensor_settings({{"metascan", "korva.good.discover"}, {"simulate", "1"}}));
  auto applied = s.on_event({subjects::JobCategory::MetaScan, 1}, ev::MetaScan{meta});
  ASSERT_TRUE(applied.ok());
  EXPECT_EQ(display_string(applied->effect), "ExecuteMetaScan");
  // The type "store" lacks PersistentData here, as no capabilities were announced, and yet the
  // check goes ahead.
  applied = s.on_event({subjects::JobCategory::Check, 1},
                       ev::Check{boxed(sensor_settings({{"checkkind", "korva.good.store"}}))});
  ASSERT_TRUE(applied.ok());
  EXPECT_EQ(display_string(applied->effect), "ExecuteCheck");
  // A ScanPaused for a sensor type that lacks capabilities stores nothing and reports at once.
  applied = s.on_event(sensor_job(1), ev::ScanPaused{kind("korva.good.store")});
  ASSERT_TRUE(applied.ok());
  EXPECT_EQ(debug_string(applied->effect), "EmitError(MissingCapabilities({PersistentData}))");
  // The category is part of the key: number 1 is in use by a meta scan and a check at this point,
  // and the sensor with that number is still absent.
  EXPECT_EQ(s.instances().count(sensor_job(1)), 0u);
  EXPECT_EQ(debug_string(s.instances().at({subjects::JobCategory::MetaScan, 1}).state), "MetaScanning");
}

TEST_F(MomoSourceTest, ErrorMessagesNeverWait) {
  qel_logger::ScopedCapture capture(Level::Info);
  auto [full_tx, full_rx] = runtime::make_channel<protobuf_messages::PackedElement>(1);
  // Takes the single place in the channel, so the error sent below finds it full. The receiver
  // stays alive, which keeps the channel full and not closed.
  ASSERT_TRUE(full_tx.try_send({}).ok());
  MomoSource with = source().with_error_sender(full_tx);
  auto simulated = [] {
    return boxed(sensor_settings({{"sensorkind", "korva.good.ping"}, {"simulate", "1"}}));
  };
  for (auto* s : {&with}) {
    auto applied = s->on_event(sensor_job(1), ev::Create{simulated()});
    // on_event changes the state and names an effect, process_effect carries it out. For the
    // simulated Create that is a Noop; the Scan after it brings the EmitError.
    s->process_effect(sensor_job(1), applied->module, std::move(applied->effect));
    applied = s->on_event(sensor_job(1), ev::Scan{});
    s->process_effect(sensor_job(1), applied->module, std::move(applied->effect));
  }
  EXPECT_TRUE(capture->contains("emitting error #O34", Level::Info));
  EXPECT_TRUE(capture->contains("Failed to send error message - channel full", Level::Warn));
  // The one element is the filler from above: the error message was dropped and not queued, and
  // the call returned without waiting for room.
  EXPECT_EQ(full_rx.len(), 1u);
}

TEST_F(MomoSourceTest, WithoutErrorSenderEmitErrorIsDroppedSilently) {
  qel_logger::ScopedCapture capture(Level::Info);
  MomoSource s = source();
  auto applied =
      s.on_event(sensor_job(1),
                 ev::Create{boxed(sensor_settings({{"sensorkind", "korva.good.ping"}, {"simulate", "1"}}))});
  s.process_effect(sensor_job(1), applied->module, std::move(applied->effect));
  applied = s.on_event(sensor_job(1), ev::Scan{});
  // The state machine names the same effect whether or not there is a sender; the difference lies
  // in carrying it out.
  EXPECT_EQ(debug_string(applied->effect), "EmitError(Simulation)");
  s.process_effect(sensor_job(1), applied->module, std::move(applied->effect));
  EXPECT_FALSE(capture->contains("emitting error #O34"));
  // Shows that the capture works and the simulation took place, so the missing line above is not
  // just a capture that saw nothing.
  EXPECT_TRUE(capture->contains("Simulating error for ping"));
}

// DestroyAll over instances whose Destroy needs no module call (failed creations): each is removed once the
// visit of all instances is over, so that the visit never walks a removed one.
TEST_F(MomoSourceTest, DestroyAllRemovesEveryFailedCreationAtOnce) {
  qel_logger::ScopedCapture capture(Level::Debug);
  MomoSource s = source();
  constexpr std::int32_t kInstances = 40;
  for (std::int32_t id = 1; id <= kInstances; ++id) {
    // Failed(Simulation) and Failed(MissingCapabilities) in turn.
    Settings settings = id % 2 == 0
                            ? kind("korva.good.store")
                            : boxed(sensor_settings({{"sensorkind", "korva.good.ping"}, {"simulate", "1"}}));
    s.handle(command_for(sensor_job(id), ev::Create{std::move(settings)}));
  }
  ASSERT_EQ(s.instances().size(), static_cast<std::size_t>(kInstances));
  s.handle(command::DestroyAll{});
  EXPECT_TRUE(s.instances().empty());
  // Together with the empty call list below this shows that no module operation was started for
  // the removals.
  EXPECT_EQ(s.open_requests(), 0u);
  std::vector<std::string> removed;
  for (const auto& event : capture->events()) {
    if (event.message == "Removing instance") removed.push_back(event.field("job_id").value_or(""));
  }
  // Both lists are sorted because the order of the visit is not part of the test. The expected one
  // needs it as well: it is built in numeric order, while as text 10 can come before 2. A job
  // removed twice or left out still makes them differ.
  std::sort(removed.begin(), removed.end());
  std::vector<std::string> expected;
  for (std::int32_t id = 1; id <= kInstances; ++id)
    expected.push_back(subjects::job_id_display(sensor_job(id)));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
  EXPECT_TRUE(good().calls().empty());
}

TEST_F(MomoSourceTest, MetricsWakeReceiversOnlyOnChange) {
  MomoSource s = source();
  auto rx = s.subscribe_zombies();
  // The argument becomes channel_load. With 0 and no instances the new record equals the one the
  // receiver started with.
  s.update_metrics(0);
  EXPECT_FALSE(rx.has_changed()) << "no instances and no commands keep the first record";
  s.handle(command_for(
      sensor_job(1),
      ev::Create{boxed(sensor_settings({{"sensorkind", "korva.good.ping"}, {"simulate", "1"}}))}));
  s.update_metrics(3);
  EXPECT_TRUE(rx.has_changed());
  // Marks the record as seen. Without this has_changed would still be true further down, because
  // of this change and not the next.
  EXPECT_EQ(rx.borrow_and_update()->instance_count, 1u);
  EXPECT_EQ(rx.get(), (metrics::Metrics{
                          .zombie_count = 0, .instance_count = 1, .open_requests = 0, .channel_load = 3}));
  // Failed(Simulation) rejects a Destroy? No: it removes. A second simulated Create is a Noop.
  s.handle(command_for(
      sensor_job(1),
      ev::Create{boxed(sensor_settings({{"sensorkind", "korva.good.ping"}, {"simulate", "1"}}))}));
  // Must repeat the load of 3, since another number would itself change channel_load and wake the
  // receiver.
  s.update_metrics(3);
  EXPECT_FALSE(rx.has_changed()) << "a command that changes no count wakes nobody";
}

TEST(MomoMetrics, JsonAndSchema) {
  // Four different values, so that two fields swapped in the output would show.
  const metrics::Metrics m{.zombie_count = 1, .instance_count = 2, .open_requests = 3, .channel_load = 4};
  // The keys come out in alphabetical order, not in the order in which the fields are set above.
  EXPECT_EQ(m.to_json().dump(),
            R"({"channel_load":4,"instance_count":2,"open_requests":3,"zombie_count":1})");
  const auto schema = metrics::Metrics::schema();
  EXPECT_EQ(metrics::Metrics::name(), "Momos");
  EXPECT_EQ(schema["description"], "Accumulated metrics of the momo source.");
  // Fails when a property is added to the schema or dropped from it, so this number has to follow
  // such a change.
  EXPECT_EQ(schema["properties"].size(), 4u);
  EXPECT_EQ(schema["properties"]["zombie_count"]["description"],
            "How many threads have exceeded their timeout or have failed to be destroyed?");
  EXPECT_EQ(schema["properties"]["channel_load"]["type"], "integer");
}

}  // namespace
}  // namespace korva::momo_source
