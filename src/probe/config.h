#pragma once

// The probe section of the configuration: who the probe is and how it paces itself. A plain record with its
// defaults; the program's configuration reader fills it.

#include <optional>
#include <string>

#include "base/config_values.h"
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

}  // namespace korva::probe
