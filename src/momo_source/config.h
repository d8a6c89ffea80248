#pragma once

// The momo source section of the configuration: where the modules are, how long an operation may take and the
// size of the command channel. A plain record with its defaults; the program's configuration reader fills it,
// following the description beside it (base/fields.h).

#include <string>
#include <type_traits>

#include "base/config_values.h"
#include "base/fields.h"

namespace korva::momo_source {

struct Config {
  std::string dir = "MonitoringModules/";
  Duration timeout = Duration::seconds(1200);
  Count channel_size = 1024;  // never 0
};

// How the configuration reads, writes and prints the record (base/fields.h).
inline auto describe(std::type_identity<Config>) {
  using namespace base::fields;
  return record<Config>("Config", field("dir", &Config::dir, Path{}),
                        field("timeout", &Config::timeout, Seconds{}),
                        field("channel_size", &Config::channel_size, NonZeroCount32{}));
}

}  // namespace korva::momo_source
