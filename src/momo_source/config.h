#pragma once

// The momo source section of the configuration: where the modules are, how long an operation may take and
// the size of the command channel. A plain record with its defaults; the program's configuration reader
// fills it.

#include <string>

#include "base/config_values.h"

namespace korva::momo_source {

struct Config {
  std::string dir = "MonitoringModules/";
  Duration timeout = Duration::seconds(1200);
  Count channel_size = 1024;  // never 0
};

}  // namespace korva::momo_source
