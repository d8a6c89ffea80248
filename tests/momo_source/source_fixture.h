#pragma once

// A momo source over real test modules (korva.good, korva.hang, korva.partial), loaded from a fresh momo
// directory per test, with a runtime to run it on and helpers to drive its task through the inbound channel.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "modules/test_modules.h"
#include "momo/load.h"
#include "momo/momo_test_support.h"
#include "momo_source/momo_source.h"
#include "momo_source/settings_support.h"
#include "runtime/runtime.h"
#include "runtime/time.h"
#include "support/temp_dir.h"

namespace korva::momo_source::testing {

using namespace std::chrono_literals;

inline subjects::JobId sensor_job(std::int32_t id) { return {subjects::JobCategory::SensorScan, id}; }

inline MomoSourceCommand command_for(subjects::JobId job, InstanceEvent event) {
  return command::Instance{job, std::move(event)};
}

inline Settings kind(const std::string& sensorkind, std::string name = "job") {
  return boxed(sensor_settings({{"sensorkind", sensorkind}}, std::move(name)));
}

// Waits until `done` holds, looking every few milliseconds; false after `limit`.
inline asio::awaitable<bool> eventually(std::function<bool()> done, std::chrono::milliseconds limit = 20s) {
  const auto end = runtime::steady_now() + limit;
  while (!done()) {
    if (runtime::steady_now() > end) co_return false;
    co_await runtime::sleep(5ms);
  }
  co_return true;
}

// The momo source task with the sending end of its inbound channel.
class RunningSource {
 public:
  RunningSource(runtime::Runtime& rt, MomoSource source, std::size_t capacity = 64) {
    auto [tx, rx] = runtime::make_channel<MomoSourceCommand>(capacity);
    sender_.emplace(std::move(tx));
    task_.emplace(runtime::spawn(rt.executor(), run_momo_source(std::move(source), std::move(rx))));
  }

  // Never waits (the tests stay below the capacity). Not a coroutine on purpose: g++ 12 destroys some
  // temporaries of an awaiting expression twice, and commands are built from temporaries.
  void send(MomoSourceCommand command) { EXPECT_TRUE(sender_->try_send(std::move(command)).ok()); }
  // Drops the only sender, which closes the channel.
  void close() { sender_.reset(); }
  bool finished() const { return task_->is_finished(); }
  // Closes the channel and waits for the task to hand the source back.
  asio::awaitable<MomoSource> close_and_join() {
    close();
    auto joined = co_await task_->join();
    if (!joined) throw std::runtime_error("momo source task failed: " + joined.error().message);
    co_return std::move(*joined);
  }

 private:
  std::optional<runtime::Sender<MomoSourceCommand>> sender_;
  std::optional<runtime::JoinHandle<MomoSource>> task_;
};

class SourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"good", "hang", "partial"})
      korva::testing::install_test_module(dir_.path(), name);
    auto loaded = momo::load_modules(dir_.path() / "orvendal", momo::testing::kCallback);
    ASSERT_TRUE(loaded.ok());
    store_.emplace(std::move(*loaded));
    good_index_ = store_->index_by_key.at("korva.good");
  }
  void TearDown() override {
    // Lets every call still blocked in the hanging module return, so that its threads end.
    if (hang().loaded()) hang().function<decltype(TestModule_OpenGate)>("TestModule_OpenGate")();
  }

  std::filesystem::path library(const std::string& name) const {
    return dir_.path() / "orvendal" / name / ("lib" + name + ".so");
  }
  korva::testing::LoadedTestModule good() const { return korva::testing::LoadedTestModule(library("good")); }
  korva::testing::LoadedTestModule hang() const { return korva::testing::LoadedTestModule(library("hang")); }
  korva::testing::LoadedTestModule partial() const {
    return korva::testing::LoadedTestModule(library("partial"));
  }
  // The functions the module received, in order.
  static std::vector<std::string> functions(const korva::testing::LoadedTestModule& module) {
    std::vector<std::string> out;
    for (const auto& call : module.calls()) out.emplace_back(call.function);
    return out;
  }

  MomoSource source(std::chrono::seconds timeout = 60s) {
    return MomoSource::create(std::move(*store_), timeout, rt_);
  }

  template <class F>
  void run(F&& scenario) {
    rt_.block_on(std::forward<F>(scenario)());
  }

  korva::testing::TempDir dir_;
  runtime::Runtime rt_{2};
  std::optional<momo::MomoStore> store_;
  std::uint64_t good_index_ = 0;
};

}  // namespace korva::momo_source::testing
