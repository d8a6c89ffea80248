#pragma once

// The element of the momo source's inbound channel: an event for one job's instance, the destruction of
// every instance, or the capabilities the Korva core announced for the negotiated session protocol. The
// completions of module operations travel inside the momo source as Instance commands of the same form.

#include <string>
#include <variant>

#include "momo_source/box.h"
#include "momo_source/instance.h"
#include "subjects/job_id.h"

namespace korva::momo_source {

namespace command {
struct Instance {
  subjects::JobId job;
  InstanceEvent event;
};
struct DestroyAll {};
struct Capabilities {
  Box<CapabilitySet> capabilities;
};
}  // namespace command

using MomoSourceCommand = std::variant<command::Instance, command::DestroyAll, command::Capabilities>;

// "Instance(JobId { category: SensorScan, id: 1 }, Scan)", "DestroyAll", "Capabilities({PersistentData})".
std::string debug_string(const MomoSourceCommand& command);

}  // namespace korva::momo_source
