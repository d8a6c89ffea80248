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

#include <asio/awaitable.hpp>

#include "momo_source/metrics.h"
#include "runtime/watch.h"

namespace korva::korvaprobe {

// The watchdog task on the momo source's metrics watch channel (MomoSource::subscribe_zombies): tests the
// current value, then every new one; at the limit it ends the process. When the sending side is gone it ends
// quietly.
asio::awaitable<void> watchdog(runtime::WatchReceiver<momo_source::metrics::Metrics> metrics);

}  // namespace korva::korvaprobe
