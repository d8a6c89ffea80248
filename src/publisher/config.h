#pragma once

// The section of one publisher (job data or fastlane) in the configuration. A plain record with its
// defaults; the program's configuration reader fills it.

#include "base/config_values.h"

namespace korva::publisher {

struct Config {
  Count channel_size = 1000000;            // never 0
  Count maximum_messages_per_pack = 1000;  // never 0 once loaded
  Duration retry_publication_delay = Duration::seconds(5);
};

}  // namespace korva::publisher
