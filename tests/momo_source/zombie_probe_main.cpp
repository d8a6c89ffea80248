// Runs the momo source and the watchdog over the hanging test module with a time-out of one second, the way
// the program connects them: the watchdog waits on the source's metrics channel. Creates the given number of
// sensor instances, whose creations all hang and become zombies. Prints "zombies <n>" once the metrics count
// them all and "alive <n>" half a second later, then lets the hanging calls return and ends with code 0.
// Log lines are written only when flushed (the watchdog flushes before it ends the process).
// Usage: zombie_probe <instances>

#include <chrono>
#include <string>

#include "integration/line_output.h"
#include "korvaprobe/watchdog.h"
#include "modules/test_modules.h"
#include "momo/load.h"
#include "momo/momo_test_support.h"
#include "momo_source/momo_source.h"
#include "momo_source/settings_support.h"
#include "qel_logger/subscriber.h"
#include "runtime/runtime.h"
#include "runtime/time.h"
#include "support/temp_dir.h"

namespace korva {
namespace {

using namespace std::chrono_literals;

asio::awaitable<int> run(runtime::Runtime& rt, momo::MomoStore store, std::size_t instances) {
  auto source = momo_source::MomoSource::create(std::move(store), 1s, rt);
  auto zombies = source.subscribe_zombies();
  runtime::spawn(rt.executor(), korvaprobe::watchdog(source.subscribe_zombies()));
  auto [tx, rx] = runtime::make_channel<momo_source::MomoSourceCommand>(instances + 1);
  auto task = runtime::spawn(rt.executor(), momo_source::run_momo_source(std::move(source), std::move(rx)));
  for (std::size_t i = 0; i < instances; ++i) {
    momo_source::MomoSourceCommand create = momo_source::command::Instance{
        {subjects::JobCategory::SensorScan, static_cast<std::int32_t>(i)},
        momo_source::instance_event::Create{momo_source::testing::boxed(
            momo_source::testing::sensor_settings({{"sensorkind", "korva.hang.ping"}}))}};
    if (!tx.try_send(std::move(create))) co_return 1;
  }
  const auto all = [instances](const momo_source::metrics::Metrics& m) {
    return m.zombie_count >= instances;
  };
  if (!co_await zombies.wait_for(all)) co_return 1;
  testing::print_line("zombies " + std::to_string(instances));
  co_await runtime::sleep(500ms);
  testing::print_line("alive " + std::to_string(instances));
  co_return 0;
}

}  // namespace
}  // namespace korva

int main(int argc, char** argv) {
  korva::testing::LineOutput::install(true);
  const std::size_t instances = argc > 1 ? std::stoul(argv[1]) : 0;
  korva::testing::TempDir dir;
  korva::testing::install_test_module(dir.path(), "hang");
  auto store = korva::momo::load_modules(dir.path() / "orvendal", korva::momo::testing::kCallback);
  if (!store) return 1;
  korva::runtime::Runtime rt(2);
  const int code = rt.block_on(korva::run(rt, std::move(*store), instances));
  korva::testing::LoadedTestModule hang(dir.path() / "orvendal" / "hang" / "libhang.so");
  hang.function<decltype(TestModule_OpenGate)>("TestModule_OpenGate")();
  korva::qel_logger::flush_all();
  return code;
}
