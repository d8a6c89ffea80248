#pragma once

// The section of one publisher (job data or fastlane) in the configuration. A plain record with its defaults;
// the program's configuration reader fills it, following the description beside it (base/fields.h).

#include <type_traits>

#include "base/config_values.h"
#include "base/fields.h"

namespace korva::publisher {

struct Config {
  Count channel_size = 1000000;            // never 0
  Count maximum_messages_per_pack = 1000;  // never 0 once loaded
  Duration retry_publication_delay = Duration::seconds(5);
};

// How the configuration reads, writes and prints the record (base/fields.h).
inline auto describe(std::type_identity<Config>) {
  using namespace base::fields;
  return record<Config>(
      "Config", field("channel_size", &Config::channel_size, NonZeroCount32{}).required(),
      // A pack of at most zero messages could never send anything.
      field("maximum_messages_per_pack", &Config::maximum_messages_per_pack, NonZeroCount32{}),
      field("retry_publication_delay", &Config::retry_publication_delay, Seconds{}));
}

}  // namespace korva::publisher
