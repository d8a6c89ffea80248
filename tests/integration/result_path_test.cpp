// From a module's own threads through the callback and the arbitrator to batches on NATS: the korva.threads
// test module answers a sensor scan with 1000 results sent from four threads of its own. This binary sets
// the process-wide ARBITRATOR (once).

#include <gtest/gtest.h>

#include "korvaprobe/arbitrator.h"
#include "korvaprobe/callback.h"
#include "modules/test_modules.h"
#include "momo/monitoring_module.h"
#include "publisher_support.h"
#include "qel_crypto/key_pair.h"
#include "support/temp_dir.h"

namespace korva::testing {
namespace {

bool wait_for_transmitted(Publishers& publishers, std::uint32_t count, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (publishers.job_metrics->get().transmitted_messages < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(ResultPath, ModuleThreadResultsArriveAsBatchesOnTheSubjectsOfTheirKinds) {
  NatsServer server;
  RawNats raw(server);
  raw.create_stream(kJobData);
  BatchInbox fast_inbox(raw, kFastlane);
  publisher::Config job_config;
  job_config.channel_size = 5000;
  publisher::Config fast_config;
  fast_config.channel_size = 100;
  Publishers publishers(server, job_config, fast_config);

  TempDir momo;
  const auto library = install_test_module(momo.path(), "threads");
  auto loaded = momo::MonitoringModule::open(library.parent_path(), 0, momo_callback);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  ASSERT_TRUE(korvaprobe::MODULE_KEYS.push("korva.threads"));
  ASSERT_TRUE(korvaprobe::ARBITRATOR.set(korvaprobe::Arbitrator::create(*publishers.job, *publishers.fast)));

  const momo::MonitoringModule& module = loaded->module;
  ASSERT_TRUE(module.execute_sensor_scan(9).ok());
  const LoadedTestModule test_module(library);
  ASSERT_EQ(test_module.function<decltype(TestModule_JoinThreads)>("TestModule_JoinThreads")(30000), 0);
  auto key_pair = qel_crypto::KeyPair::generate();
  ASSERT_TRUE(key_pair);
  auto decrypted = momo::SensorSettings::decrypt(::zephon::SensorDataMessage{}, *key_pair);
  ASSERT_TRUE(decrypted);
  const momo::SensorSettings& settings = *decrypted;
  ASSERT_TRUE(module.execute_check(21, settings).ok());
  ASSERT_TRUE(module.execute_meta_scan(-5, settings).ok());

  ASSERT_TRUE(wait_for_transmitted(publishers, 1000, std::chrono::seconds(60)));
  const auto stored = raw.stored(kJobData);
  std::size_t results = 0;
  for (const auto& batch : stored) {
    for (const auto& entry : batch.entries()) {
      ::zephon::JobDataMessage data;
      ASSERT_TRUE(data.ParseFromString(entry.payload()));
      ASSERT_TRUE(data.has_sensor_result());
      EXPECT_EQ(entry.job_id(), 9);
      EXPECT_EQ(data.sensor_result().sensor_id(), 9);
      EXPECT_FALSE(data.time().empty());
      EXPECT_EQ(data.sensor_result().message(), "scan ok #:korva.threads.ping");
      ++results;
    }
  }
  EXPECT_EQ(results, 1000u);
  EXPECT_LT(stored.size(), 1000u) << "results travel packed";

  std::vector<std::int32_t> fast_ids;
  std::vector<::zephon::JobDataMessage::ResultCase> fast_kinds;
  while (fast_ids.size() < 2) {
    auto received = fast_inbox.next();
    ASSERT_TRUE(received);
    for (const auto& entry : received->batch.entries()) {
      ::zephon::JobDataMessage data;
      ASSERT_TRUE(data.ParseFromString(entry.payload()));
      fast_ids.push_back(entry.job_id());
      fast_kinds.push_back(data.result_case());
    }
  }
  EXPECT_EQ(fast_ids, (std::vector<std::int32_t>{21, -5}));
  EXPECT_EQ(fast_kinds,
            (std::vector{::zephon::JobDataMessage::kCheckResult, ::zephon::JobDataMessage::kMetaResult}));
}

}  // namespace
}  // namespace korva::testing
