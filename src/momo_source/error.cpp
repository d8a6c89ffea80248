/*
 * Turns each reason why an event could not be applied to a job into the one-line text for the log,
 * adding the name, job or event that the error carries.
 */
#include "momo_source/error.h"

#include <type_traits>

namespace korva::momo_source {

std::string display_string(const MomoSourceError& error) {
  using namespace momo_source_error;
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, MomoNotFound>) {
          return "Failed to find momo";
        } else if constexpr (std::is_same_v<T, DifferentMomo>) {
          return "New create for existing instance but with a different momo: " + e.name;
        } else if constexpr (std::is_same_v<T, NoRequirements>) {
          return "No requirements registered, ignoring request (module id: " + std::to_string(e.module_id) +
                 ", sensor name: " + e.sensor_name;
        } else if constexpr (std::is_same_v<T, NoInstance>) {
          return "No instance with id " + subjects::job_id_display(e.job) + " found";
        } else {
          // Only NotCreating is left for this branch; a new alternative without an event member
          // would fail to compile here.
          return "No instance (and not an event which creates one): " + debug_string(e.event);
        }
      },
      error);
}

}  // namespace korva::momo_source
