#pragma once

// The scheduler section of the configuration. A plain record with its defaults; the program's configuration
// reader fills it, following the description beside it (base/fields.h).

#include <type_traits>

#include "base/config_values.h"
#include "base/fields.h"

namespace korva::scheduler {

struct Config {
  Count channel_size = 1024;  // never 0
};

// How the configuration reads, writes and prints the record (base/fields.h).
inline auto describe(std::type_identity<Config>) {
  using namespace base::fields;
  return record<Config>("Config", field("channel_size", &Config::channel_size, NonZeroCount32{}));
}

}  // namespace korva::scheduler
