#pragma once

// A short text of a job command for test expectations: its kind and numbers ("Periodic 60s 12", "Delete -7",
// "Capabilities {PersistentData}"); the settings are looked at by the tests that care, through settings_of.

#include <string>
#include <variant>

#include "probe/info.h"
#include "probe/job_command.h"

namespace korva::testing {

inline std::string describe(const probe::JobCommand& command) {
  using probe::JobCommand;
  struct Describe {
    std::string operator()(const JobCommand::Periodic& c) const {
      return "Periodic " + std::to_string(c.interval) + "s " + std::to_string(c.job);
    }
    std::string operator()(const JobCommand::TriggerAt& c) const {
      return "TriggerAt " + std::to_string(c.job);
    }
    std::string operator()(const JobCommand::Trigger& c) const { return "Trigger " + std::to_string(c.job); }
    std::string operator()(const JobCommand::Delete& c) const { return "Delete " + std::to_string(c.job); }
    std::string operator()(const JobCommand::Unscheduled& c) const {
      return "Unscheduled " + std::to_string(c.job);
    }
    std::string operator()(const JobCommand::MetaScan& c) const {
      return "MetaScan " + std::to_string(c.job);
    }
    std::string operator()(const JobCommand::Check& c) const { return "Check " + std::to_string(c.job); }
    std::string operator()(const JobCommand::ClearAll&) const { return "ClearAll"; }
    std::string operator()(const JobCommand::Capabilities& c) const {
      return "Capabilities " + probe::debug_string(c.capabilities);
    }
  };
  return std::visit(Describe{}, command.kind);
}

// The settings a create command carries, or null.
inline const momo::SensorSettings* settings_of(const probe::JobCommand& command) {
  return std::visit(
      [](const auto& c) -> const momo::SensorSettings* {
        if constexpr (requires { c.settings; }) {
          return &c.settings;
        } else {
          return nullptr;
        }
      },
      command.kind);
}

}  // namespace korva::testing
