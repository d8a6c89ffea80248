#include "korvaprobe/watchdog.h"

#include <cstdlib>

#include "qel_logger/event.h"
#include "qel_logger/subscriber.h"

namespace korva::korvaprobe {

asio::awaitable<void> watchdog(runtime::WatchReceiver<momo_source::metrics::Metrics> metrics) {
  const auto hit = co_await metrics.wait_for(
      [](const momo_source::metrics::Metrics& m) { return zombie_limit_reached(m.zombie_count); });
  // The exit stays outside the awaiting expression: g++ 12 miscompiled a [[noreturn]] call inside a coroutine
  // loop.
  if (hit) escape_zombie_invasion();
}

void escape_zombie_invasion() {
  KORVA_TRACE("korvaprobe", "Escaping \U0001F9DF invasion by shutting down universe");
  KORVA_ERROR("korvaprobe", "Hanging sensor threads limit reached; exiting probe process");
  // Exiting at once skips every destructor, the logger's included: write out its buffers first.
  qel_logger::flush_all();
  std::_Exit(5);
}

}  // namespace korva::korvaprobe
