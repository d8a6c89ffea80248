#pragma once

// Why the momo source could not apply a command or completion to a job. The loop logs it and goes on.

#include <cstdint>
#include <string>
#include <variant>

#include "momo_source/instance.h"
#include "subjects/job_id.h"

namespace korva::momo_source {

namespace momo_source_error {
// The settings name no loaded module.
struct MomoNotFound {};
// A Create for a live job names another module than the one the instance lives in.
struct DifferentMomo {
  std::string name;
};
// The module has no requirement set for the sensor type.
struct NoRequirements {
  std::string sensor_name;
  std::uint64_t module_id = 0;
};
struct NoInstance {
  subjects::JobId job;
};
// An event for a job without an instance that cannot create one.
struct NotCreating {
  InstanceEvent event;
};
}  // namespace momo_source_error

using MomoSourceError = std::variant<momo_source_error::MomoNotFound, momo_source_error::DifferentMomo,
                                     momo_source_error::NoRequirements, momo_source_error::NoInstance,
                                     momo_source_error::NotCreating>;

// "Failed to find momo", "New create for existing instance but with a different momo: <name>",
// "No requirements registered, ignoring request (module id: <index>, sensor name: <name>" (no closing
// parenthesis), "No instance with id <job> found", "No instance (and not an event which creates one):
// <event>".
std::string display_string(const MomoSourceError& error);

}  // namespace korva::momo_source
