#pragma once

// The probe section of the configuration: who the probe is and how it paces itself. A plain record with its
// defaults; the program's configuration reader fills it, following the description beside it (base/fields.h).

#include <optional>
#include <string>
#include <type_traits>

#include "base/config_values.h"
#include "base/fields.h"
#include "subjects/uuid.h"

namespace korva::probe {

struct Config {
  Uuid id;
  std::string access_key;
  std::string name = "vallix-probe";
  Duration max_scheduling_delay = Duration::seconds(300);
  Duration heartbeat_interval = Duration::seconds(30);
  std::optional<Count> channel_capacity;
  bool slim = false;
};

// How the configuration reads, writes and prints the record (base/fields.h).
inline auto describe(std::type_identity<Config>) {
  using namespace base::fields;
  return record<Config>("Config", field("id", &Config::id, UuidText{}),
                        field("access_key", &Config::access_key, Text{}).secret(),
                        field("name", &Config::name, Text{}),
                        field("max_scheduling_delay", &Config::max_scheduling_delay, Seconds{}),
                        // A zero period would make the heartbeat spin.
                        field("heartbeat_interval", &Config::heartbeat_interval, NonZeroSeconds{}),
                        field("channel_capacity", &Config::channel_capacity, Optional<Count32>{}),
                        field("slim", &Config::slim, Flag{}).hidden())
      // The reader yields the empty text for an absent name; the default name reaches it from the
      // defaults layer.
      .starting_from(+[] {
        Config c;
        c.name.clear();
        return c;
      });
}

}  // namespace korva::probe
