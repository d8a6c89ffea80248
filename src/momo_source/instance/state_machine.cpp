/*
 * Decides, for one job's instance, how an event changes the state and which single effect the
 * caller must then carry out; no module is called here. on_event passes the event to transition,
 * which sorts commands from completions and dispatches on the current state. A command that meets
 * a running creation, scan or destruction mostly rewrites the follow-up stored in that state, and
 * the matching completion later starts it. Many helpers hold references into the state they
 * overwrite, so they must read or move out what they need before assigning it.
 */
#include "momo_source/instance/state_machine.h"

#include <optional>
#include <type_traits>
#include <utility>

#include "momo_source/entered_span.h"
#include "qel_logger/event.h"
#include "qel_logger/span.h"

namespace korva::momo_source::instance {
namespace {

constexpr const char* kTarget = "momo_source::instance::state_machine";

using namespace instance_state;
namespace ev = instance_event;
namespace fu = follow_up;

template <class T, class... U>
constexpr bool is_one_of = (std::is_same_v<T, U> || ...);

template <class T, class Variant>
bool holds(const Variant& v) {
  return std::holds_alternative<T>(v);
}

// A follow-up that holds a scan, in any of the three follow-up sets.
template <class Then>
bool holds_scan(const Then& then) {
  // ScanDestroy counts as well, so a one-off scan that is still queued survives a replacement of
  // the follow-up.
  return std::visit(
      [](const auto& t) {
        return is_one_of<std::decay_t<decltype(t)>, fu::Scan, fu::ScanDestroy, fu::DestroySimulateScan,
                         fu::DestroyCreateScan, fu::SimulateScan, fu::CreateScan>;
      },
      then);
}

// The event is moved into the report, while the state is copied because the instance stays in it
// unchanged.
Effect invalid_command(const InstanceState& state, InstanceEvent event) {
  return effect::InvalidCommand{Box(InvalidEvent{std::move(event), state})};
}

Effect invalid_completion(const InstanceState& state, OperationCompleted completed) {
  return effect::InvalidOperationCompleted{Box(InvalidOperationCompleted{completed, state})};
}

bool is_command(const InstanceEvent& event) { return !holds<OperationCompleted>(event); }

// These failures leave nothing in the module, so the job can be created anew or removed at once.
// The other two, Destruction and Timeout, are the ones is_zombie names.
bool fails_without_instance(const FailureKind& kind) {
  return holds<failure_kind::Creation>(kind) || holds<failure_kind::MissingCapabilities>(kind) ||
         holds<failure_kind::Simulation>(kind);
}

// --- Commands --------------------------------------------------------------------------------------------

Effect idle_command(InstanceState& state, InstanceEvent& event) {
  if (auto* create = std::get_if<ev::Create>(&event)) {
    // A live instance is destroyed before its replacement is made. Example: Idle gets Create(S)
    // and becomes Destroying(Create(S)); DestructionSucceeded then gives Creating(Nothing) with
    // the effect CreateSensorInstance(S).
    state = Destroying{fu::Create{std::move(create->settings)}};
    return effect::DestroySensorInstance{};
  }
  if (auto* simulate = std::get_if<ev::Simulate>(&event)) {
    state = Destroying{fu::Simulate{std::move(simulate->settings)}};
    return effect::DestroySensorInstance{};
  }
  if (holds<ev::Scan>(event)) {
    state = Scanning{fu::Nothing{}};
    return effect::ExecuteSensorScan{};
  }
  // Only Destroy can get here, since transition turns away ScanPaused, MetaScan and Check
  // beforehand.
  state = Destroying{fu::Nothing{}};
  return effect::DestroySensorInstance{};
}

Effect failed_command(InstanceState& state, FailureKind& kind, InstanceEvent& event) {
  if (auto* create = std::get_if<ev::Create>(&event)) {
    // After a failed destruction or a timeout the old module instance may still exist, so no
    // second one is created under the same job number.
    if (!fails_without_instance(kind)) return effect::Reject{};
    Settings settings = std::move(create->settings);
    state = Creating{fu::Nothing{}};
    return effect::CreateSensorInstance{std::move(settings)};
  }
  if (holds<ev::Simulate>(event)) {
    if (holds<failure_kind::Creation>(kind)) {
      // No module call is needed to simulate a failure. Nothing is sent now either; the error goes
      // out when the next Scan arrives.
      state = Failed{failure_kind::Simulation{}};
      return effect::Noop{};
    }
    if (holds<failure_kind::Simulation>(kind)) return effect::Noop{};
    return effect::Reject{};
  }
  // Each scan of a failed instance is answered with the error again, and the state stays as it is.
  // This holds for every failure kind. `kind` lies inside the state, so the effect takes a copy.
  if (holds<ev::Scan>(event)) return effect::EmitError{kind};
  if (!fails_without_instance(kind)) return effect::Reject{};
  // There is nothing in the module to destroy, so the instance goes straight to removal.
  state = Destroyed{};
  return effect::Remove{};
}

// Create(S) and Simulate(S) while an operation runs replace the follow-up: the new one takes S and keeps a
// queued scan. `Plain` and `WithScan` are the follow-ups of the running state for the two cases.
template <class Plain, class WithScan, class State>
Effect replace_follow_up(InstanceState& state, State& running, Settings& settings) {
  // Read before the assignment below, which destroys the follow-up that `running` refers to.
  // Example: Creating(ScanDestroy) gets Create(S) and becomes Creating(DestroyCreateScan(S)): the
  // scan is kept, the old plan to end afterwards is not.
  const bool scan = holds_scan(running.then);
  if (scan) {
    state = State{WithScan{std::move(settings)}};
  } else {
    state = State{Plain{std::move(settings)}};
  }
  return effect::Noop{};
}

// Scan while an operation runs extends the follow-up with a scan, keeping its settings Q; a follow-up that
// cannot take one more scan rejects it. Scans are not queued behind a running scan.
template <class State>
Effect add_scan(InstanceState& state, State& running) {
  return std::visit(
      [&state](auto& then) -> Effect {
        using T = std::decay_t<decltype(then)>;
        if constexpr (is_one_of<T, fu::DestroySimulateScan, fu::SimulateScan>) {
          return effect::Noop{};
        } else if constexpr (is_one_of<T, fu::DestroySimulate, fu::DestroyCreate, fu::Simulate, fu::Create>) {
          using WithScan = std::conditional_t<
              std::is_same_v<T, fu::DestroySimulate>, fu::DestroySimulateScan,
              std::conditional_t<
                  std::is_same_v<T, fu::DestroyCreate>, fu::DestroyCreateScan,
                  std::conditional_t<std::is_same_v<T, fu::Simulate>, fu::SimulateScan, fu::CreateScan>>>;
          // `then` lives inside the state, so the settings are moved out first; after the
          // assignment neither `then` nor `running` may be touched.
          Settings settings = std::move(then.settings);
          state = State{WithScan{std::move(settings)}};
          return effect::Noop{};
        } else if constexpr (std::is_same_v<T, fu::Nothing> && std::is_same_v<State, Creating>) {
          state = Creating{fu::Scan{}};
          return effect::Noop{};
        } else {
          // For Scanning and Destroying, Nothing ends here too: a second scan is not queued behind
          // a running one, and a plain destruction leaves no instance to scan.
          return effect::Reject{};
        }
      },
      running.then);
}

// Destroy while an operation runs: the follow-up becomes a plain destruction (dropping queued scans and
// settings), unless the instance is already headed there.
template <class State>
Effect add_destroy(InstanceState& state, State& running) {
  const auto& then = running.then;
  if constexpr (std::is_same_v<State, Creating>) {
    // ScanDestroy already ends in a destruction, so Destroy is rejected and the one-off scan still
    // runs.
    if (holds<fu::Destroy>(then) || holds<fu::ScanDestroy>(then)) return effect::Reject{};
    state = Creating{fu::Destroy{}};
  } else if constexpr (std::is_same_v<State, Scanning>) {
    if (holds<fu::Destroy>(then)) return effect::Reject{};
    state = Scanning{fu::Destroy{}};
  } else {
    // The running destruction is the destruction asked for; what was to follow it is dropped.
    if (holds<fu::Nothing>(then)) return effect::Reject{};
    state = Destroying{fu::Nothing{}};
  }
  return effect::Noop{};
}

template <class State>
Effect busy_command(InstanceState& state, State& running, InstanceEvent& event) {
  // During a creation or scan the present instance has to be destroyed before a new one, hence the
  // Destroy... follow-ups. During a destruction that step is already running, and the plain forms
  // suffice.
  constexpr bool destroying = std::is_same_v<State, Destroying>;
  using CreatePlain = std::conditional_t<destroying, fu::Create, fu::DestroyCreate>;
  using CreateScan = std::conditional_t<destroying, fu::CreateScan, fu::DestroyCreateScan>;
  using SimulatePlain = std::conditional_t<destroying, fu::Simulate, fu::DestroySimulate>;
  using SimulateScan = std::conditional_t<destroying, fu::SimulateScan, fu::DestroySimulateScan>;
  if (auto* create = std::get_if<ev::Create>(&event)) {
    return replace_follow_up<CreatePlain, CreateScan>(state, running, create->settings);
  }
  if (auto* simulate = std::get_if<ev::Simulate>(&event)) {
    return replace_follow_up<SimulatePlain, SimulateScan>(state, running, simulate->settings);
  }
  if (holds<ev::Scan>(event)) return add_scan(state, running);
  return add_destroy(state, running);
}

// --- Completions -----------------------------------------------------------------------------------------

// What a finished creation or scan that is to be followed by a destruction leaves queued behind it.
template <class Then>
std::optional<DestroyingThen> after_destruction(Then& then) {
  if (holds<fu::Destroy>(then)) return fu::Nothing{};
  if (auto* q = std::get_if<fu::DestroyCreate>(&then)) return fu::Create{std::move(q->settings)};
  if (auto* q = std::get_if<fu::DestroyCreateScan>(&then)) return fu::CreateScan{std::move(q->settings)};
  if (auto* q = std::get_if<fu::DestroySimulate>(&then)) return fu::Simulate{std::move(q->settings)};
  if (auto* q = std::get_if<fu::DestroySimulateScan>(&then)) return fu::SimulateScan{std::move(q->settings)};
  // Left for Nothing, Scan and ScanDestroy, none of which starts with a destruction.
  return std::nullopt;
}

// CreationSucceeded and ScanFinished: the follow-up starts.
template <class Then>
Effect run_follow_up(InstanceState& state, Then& then) {
  if (holds<fu::Nothing>(then)) {
    state = Idle{};
    return effect::Noop{};
  }
  if constexpr (std::is_same_v<Then, CreatingThen>) {
    if (holds<fu::Scan>(then)) {
      state = Scanning{fu::Nothing{}};
      return effect::ExecuteSensorScan{};
    }
    if (holds<fu::ScanDestroy>(then)) {
      // The destruction moves on as the scan's follow-up. The whole path is Creating(ScanDestroy),
      // Scanning(Destroy), Destroying(Nothing), Destroyed.
      state = Scanning{fu::Destroy{}};
      return effect::ExecuteSensorScan{};
    }
  }
  std::optional<DestroyingThen> next = after_destruction(then);
  // `next` is set here, because the follow-ups that give nullopt have returned above. It already
  // owns the settings, so overwriting the state that holds `then` loses nothing.
  state = Destroying{std::move(*next)};
  return effect::DestroySensorInstance{};
}

// The old module instance is gone (its creation failed, or it was destroyed): the re-creation or the
// simulated failure queued behind it begins.
template <class Create, class CreateScan, class SimulateScan, class Then>
Effect begin_queued(InstanceState& state, Then& then) {
  if (auto* q = std::get_if<Create>(&then)) {
    Settings settings = std::move(q->settings);
    state = Creating{fu::Nothing{}};
    return effect::CreateSensorInstance{std::move(settings)};
  }
  if (auto* q = std::get_if<CreateScan>(&then)) {
    Settings settings = std::move(q->settings);
    // The queued scan waits as the follow-up of the new creation and is dropped if that creation
    // fails.
    state = Creating{fu::Scan{}};
    return effect::CreateSensorInstance{std::move(settings)};
  }
  // Whatever is no re-creation is a simulated failure. With a scan queued, the error is sent at
  // once as that scan's answer; without one, it waits for the next Scan.
  const bool scan = holds<SimulateScan>(then);
  state = Failed{failure_kind::Simulation{}};
  if (scan) return effect::EmitError{failure_kind::Simulation{}};
  return effect::Noop{};
}

Effect creation_failed(InstanceState& state, CreatingThen& then) {
  // A queued scan changes nothing here: one error is sent, and the scan is not tried.
  if (holds<fu::Nothing>(then) || holds<fu::Scan>(then)) {
    state = Failed{failure_kind::Creation{}};
    return effect::EmitError{failure_kind::Creation{}};
  }
  // The job was to end anyway, so it is removed without a module call and without an error
  // message.
  if (holds<fu::Destroy>(then) || holds<fu::ScanDestroy>(then)) {
    state = Destroyed{};
    return effect::Remove{};
  }
  // A failed creation left no instance, so the destruction part of the follow-up is skipped and
  // the rest starts directly.
  return begin_queued<fu::DestroyCreate, fu::DestroyCreateScan, fu::DestroySimulateScan>(state, then);
}

Effect destruction_succeeded(InstanceState& state, DestroyingThen& then) {
  if (holds<fu::Nothing>(then)) {
    state = Destroyed{};
    return effect::Remove{};
  }
  return begin_queued<fu::Create, fu::CreateScan, fu::SimulateScan>(state, then);
}

// The completions each state expects; anything else is reported as unexpected.
std::optional<Effect> completion(InstanceState& state, OperationCompleted completed) {
  using C = OperationCompleted;
  if (auto* creating = std::get_if<Creating>(&state)) {
    if (completed == C::CreationSucceeded) return run_follow_up(state, creating->then);
    if (completed == C::CreationFailed) return creation_failed(state, creating->then);
  } else if (auto* scanning = std::get_if<Scanning>(&state)) {
    if (completed == C::ScanFinished) return run_follow_up(state, scanning->then);
  } else if (auto* destroying = std::get_if<Destroying>(&state)) {
    if (completed == C::DestructionSucceeded) return destruction_succeeded(state, destroying->then);
    if (completed == C::DestructionFailed) {
      // A re-creation or simulation queued behind the destruction is lost with the old state. No
      // error goes out now, but a later Scan will be answered with one.
      state = Failed{failure_kind::Destruction{}};
      return effect::Noop{};
    }
  } else if ((holds<MetaScanning>(state) && completed == C::MetaScanFinished) ||
             (holds<Checking>(state) && completed == C::CheckFinished)) {
    state = Destroyed{};
    return effect::Remove{};
  }
  // The state is untouched on this path, so the caller can report it as it was when the completion
  // came.
  return std::nullopt;
}

Effect command(InstanceState& state, InstanceEvent& event) {
  if (holds<Idle>(state)) return idle_command(state, event);
  if (auto* failed = std::get_if<Failed>(&state)) return failed_command(state, failed->kind, event);
  if (auto* creating = std::get_if<Creating>(&state)) return busy_command(state, *creating, event);
  if (auto* scanning = std::get_if<Scanning>(&state)) return busy_command(state, *scanning, event);
  if (auto* destroying = std::get_if<Destroying>(&state)) return busy_command(state, *destroying, event);
  // Destroyed, MetaScanning and Checking take no command.
  return invalid_command(state, std::move(event));
}

Effect transition(InstanceState& state, InstanceEvent& event) {
  // Done before the dispatch, so the handlers below see Create only for settings that do not ask
  // for simulation.
  if (auto* create = std::get_if<ev::Create>(&event); create != nullptr && (*create->settings).simulate()) {
    Settings settings = std::move(create->settings);
    event = ev::Simulate{std::move(settings)};
  }
  // These commands act only when no instance exists yet.
  if (holds<ev::ScanPaused>(event) || holds<ev::MetaScan>(event) || holds<ev::Check>(event)) {
    return invalid_command(state, std::move(event));
  }
  if (is_command(event)) return command(state, event);
  const OperationCompleted completed = std::get<OperationCompleted>(event);
  // Tested ahead of the state, so a timeout is accepted in any state and drops whatever follow-up
  // was queued.
  if (completed == OperationCompleted::Timeout) {
    state = Failed{failure_kind::Timeout{}};
    return effect::Noop{};
  }
  if (auto effect = completion(state, completed)) return std::move(*effect);
  return invalid_completion(state, completed);
}

}  // namespace

Effect on_event(InstanceState& state, InstanceEvent&& event) {
  const EnteredSpan span(KORVA_TRACE_SPAN(kTarget, "on_event"));
  // Logged before the transition, which overwrites the state and may move the settings out of the
  // event.
  KORVA_TRACE(kTarget, debug_string(state) + " gets " + debug_string(event));
  Effect effect = transition(state, event);
  KORVA_TRACE(kTarget, "", {"return", debug_string(effect)});
  return effect;
}

}  // namespace korva::momo_source::instance
