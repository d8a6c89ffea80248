#pragma once

// Ends the process with exit code 5 when too many module operations hang (zombies).

#include <cstddef>

namespace korva::korvaprobe {

inline constexpr std::size_t kZombieLimit = 20;

inline bool zombie_limit_reached(std::size_t zombie_count) { return zombie_count >= kZombieLimit; }

// Logs the two lines, writes out what the log outputs still buffer and ends the process with code 5, without
// the stop order.
[[noreturn]] void escape_zombie_invasion();

}  // namespace korva::korvaprobe

#include <asio.hpp>

namespace korva::korvaprobe {

// The watchdog task on the momo source's metrics watch channel. The receiver gives the current metrics with
// value() (a record with zombie_count) and waits for a change with changed(), which answers false once the
// sending side is gone; the watchdog then ends quietly.
template <class MetricsReceiver>
asio::awaitable<void> watchdog(MetricsReceiver metrics) {
  // The exit stays outside the loop: g++ 12 miscompiled a [[noreturn]] call inside this coroutine loop.
  bool sender_alive = true;
  while (sender_alive && !zombie_limit_reached(metrics.value().zombie_count)) {
    sender_alive = co_await metrics.changed();
  }
  if (sender_alive) escape_zombie_invasion();
}

}  // namespace korva::korvaprobe
