/*
 * Renders a command as debug text by testing its alternatives in turn.
 */
#include "momo_source/command.h"

namespace korva::momo_source {

std::string debug_string(const MomoSourceCommand& command) {
  if (const auto* instance = std::get_if<command::Instance>(&command)) {
    return "Instance(" + subjects::job_id_debug(instance->job) + ", " + debug_string(instance->event) + ")";
  }
  if (const auto* capabilities = std::get_if<command::Capabilities>(&command)) {
    return "Capabilities(" + debug_string(*capabilities->capabilities) + ")";
  }
  // The fallback: an alternative added without its own branch above would also print this.
  return "DestroyAll";
}

}  // namespace korva::momo_source
