#pragma once

// What the probe asks of the scheduler: one JobCommand per job request of the core (and one for the
// capabilities of a negotiated session protocol), sent over the bounded probe-to-scheduler channel. A command
// owns its sensor settings, with every encrypted value already decrypted; sending it moves them on.
//
//   JobCommand command{JobCommand::Periodic{60, std::move(settings), 42}};
//   if (auto* periodic = std::get_if<JobCommand::Periodic>(&command.kind)) ...
//
// Create commands carry the job's category in their kind (Periodic and Unscheduled are sensor jobs,
// MetaScan meta jobs, Check check jobs); Trigger and Delete carry only the job number, whatever category word
// the request subject held.

#include <cstdint>
#include <variant>
#include <vector>

#include "momo/capability.h"
#include "momo/sensor_settings.h"

namespace korva::probe {

struct JobCommand {
  // A sensor job scanned every `interval` seconds (at least 1).
  struct Periodic {
    std::uint64_t interval;
    momo::SensorSettings settings;
    std::int32_t job;
  };
  // A sensor job scanned at fixed seconds of the UTC day (no request of the core makes one).
  struct TriggerAt {
    std::vector<std::uint32_t> offsets;
    momo::SensorSettings settings;
    std::int32_t job;
  };
  // Scan the sensor job now.
  struct Trigger {
    std::int32_t job;
  };
  struct Delete {
    std::int32_t job;
  };
  // A sensor job that is scanned only when a Trigger for it arrives.
  struct Unscheduled {
    momo::SensorSettings settings;
    std::int32_t job;
  };
  struct MetaScan {
    momo::SensorSettings settings;
    std::int32_t job;
  };
  struct Check {
    momo::SensorSettings settings;
    std::int32_t job;
  };
  // Delete every job.
  struct ClearAll {};
  // The capabilities of the negotiated session protocol.
  struct Capabilities {
    momo::CapabilitySet capabilities;
  };

  using Kind = std::variant<Periodic, TriggerAt, Trigger, Delete, Unscheduled, MetaScan, Check, ClearAll,
                            Capabilities>;
  Kind kind;
};

}  // namespace korva::probe
