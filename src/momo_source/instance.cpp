/*
 * Produces the log and error texts for the instance's states, events, effects and failures. The
 * debug_string overloads for variants go through variant_debug, which visits the value and hands
 * the alternative to alternative_debug; that in turn calls debug_string on the payload, so nested
 * values unfold by recursion. The display texts are separate: one gives the wording of a failure,
 * the other an effect's name without settings. The only logic besides text is the test for
 * instances that can no longer be used.
 */
#include "momo_source/instance.h"

#include <type_traits>

namespace korva::momo_source {
namespace {

std::string wrap(std::string_view name, std::string_view inner) {
  std::string out(name);
  out += '(';
  out += inner;
  out += ')';
  return out;
}

// The debug text of any alternative of the sum types here: its name, around its one payload if it has one.
template <class T>
std::string alternative_debug(const T& value) {
  // The branch is picked by the name of the payload member, and the first match wins. A type whose
  // payload has another member name prints as its bare name. Example: Creating holding Scan
  // matches `then`, the inner call yields "Scan", and the result is "Creating(Scan)".
  if constexpr (requires { value.settings; })
    return wrap(T::kName, value.settings->debug());
  else if constexpr (requires { value.capabilities; })
    return wrap(T::kName, debug_string(value.capabilities));
  else if constexpr (requires { value.kind; })
    return wrap(T::kName, debug_string(value.kind));
  else if constexpr (requires { value.then; })
    return wrap(T::kName, debug_string(value.then));
  else if constexpr (requires { value.value; })
    return wrap(T::kName, debug_string(*value.value));
  else
    return T::kName;
}

template <class Variant>
std::string variant_debug(const Variant& value) {
  return std::visit(
      [](const auto& alternative) -> std::string {
        // InstanceEvent holds OperationCompleted directly, an enum without kName, so its text
        // comes from the enum overload.
        if constexpr (std::is_enum_v<std::decay_t<decltype(alternative)>>) {
          return std::string(debug_string(alternative));
        } else {
          return alternative_debug(alternative);
        }
      },
      value);
}

}  // namespace

bool is_zombie(const InstanceState& state) {
  const auto* failed = std::get_if<instance_state::Failed>(&state);
  // Failures with no module instance behind them, such as Creation or Simulation, are not zombies
  // and can still be re-created or removed.
  if (failed == nullptr) return false;
  return std::holds_alternative<failure_kind::Destruction>(failed->kind) ||
         std::holds_alternative<failure_kind::Timeout>(failed->kind);
}

std::string_view debug_string(Capability capability) {
  switch (capability) {
    // The cases break to the return after the switch, so each path returns a value while the
    // switch needs no default, which would hide a missing enumerator from compiler warnings.
    case Capability::PersistentData:
      break;
  }
  return "PersistentData";
}

std::string debug_string(const CapabilitySet& capabilities) {
  std::string out = "{";
  for (auto it = capabilities.begin(); it != capabilities.end(); ++it) {
    // The separator goes before each element but the first, so an empty set gives "{}" and one
    // element has no comma.
    if (it != capabilities.begin()) out += ", ";
    out += debug_string(*it);
  }
  out += '}';
  return out;
}

std::string debug_string(const FailureKind& kind) { return variant_debug(kind); }
std::string debug_string(const CreatingThen& then) { return variant_debug(then); }
std::string debug_string(const ScanningThen& then) { return variant_debug(then); }
std::string debug_string(const DestroyingThen& then) { return variant_debug(then); }
std::string debug_string(const InstanceState& state) { return variant_debug(state); }
std::string debug_string(const InstanceEvent& event) { return variant_debug(event); }
std::string debug_string(const Effect& effect) { return variant_debug(effect); }

std::string_view debug_string(OperationCompleted completed) {
  switch (completed) {
    case OperationCompleted::CreationSucceeded:
      return "CreationSucceeded";
    case OperationCompleted::CreationFailed:
      return "CreationFailed";
    case OperationCompleted::DestructionSucceeded:
      return "DestructionSucceeded";
    case OperationCompleted::DestructionFailed:
      return "DestructionFailed";
    case OperationCompleted::ScanFinished:
      return "ScanFinished";
    case OperationCompleted::MetaScanFinished:
      return "MetaScanFinished";
    case OperationCompleted::CheckFinished:
      return "CheckFinished";
    case OperationCompleted::Timeout:
      break;
  }
  // A value outside the enumerators would also print as "Timeout".
  return "Timeout";
}

std::string debug_string(const InvalidEvent& invalid) {
  return "InvalidEvent { command: " + debug_string(invalid.command) +
         ", state: " + debug_string(invalid.state) + " }";
}

std::string debug_string(const InvalidOperationCompleted& invalid) {
  return "InvalidOperationCompleted { operation_completed: " +
         std::string(debug_string(invalid.operation_completed)) + ", state: " + debug_string(invalid.state) +
         " }";
}

std::string debug_string(const Instance& instance) {
  return "Instance { state: " + debug_string(instance.state) +
         ", module_id: " + std::to_string(instance.module_id) + " }";
}

// emit_error sends this text to the core as the message, so a change here is visible outside the
// log.
std::string display_string(const FailureKind& kind) {
  return std::visit(
      [](const auto& k) -> std::string {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, failure_kind::Creation>)
          return "Sensor creation failed";
        else if constexpr (std::is_same_v<T, failure_kind::MissingCapabilities>)
          return "Sensor is incompatible, due to missing capabilities " + debug_string(k.capabilities);
        else if constexpr (std::is_same_v<T, failure_kind::Destruction>)
          return "Sensor destruction failed";
        else if constexpr (std::is_same_v<T, failure_kind::Timeout>)
          return "Instance action timed out";
        else
          return "#O34";
      },
      kind);
}

std::string display_string(const Effect& effect) {
  return std::visit(
      [&effect](const auto& e) -> std::string {
        // Effects that own settings show only their name, which keeps the settings out of the span
        // field built from this text. The others keep their payload, for example
        // "EmitError(Timeout)".
        if constexpr (requires { e.settings; })
          return std::decay_t<decltype(e)>::kName;
        else
          return debug_string(effect);
      },
      effect);
}

}  // namespace korva::momo_source
