#pragma once

// The scheduler section of the configuration. A plain record with its defaults; the program's configuration
// reader fills it.

#include "base/config_values.h"

namespace korva::scheduler {

struct Config {
  Count channel_size = 1024;  // never 0
};

}  // namespace korva::scheduler
