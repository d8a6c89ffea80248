#pragma once

// The transition function of an instance: one event applied to the instance's state, in place, giving the
// one effect the momo source is to carry out. It never calls a module, never waits and never fails: an event
// that does not fit the state becomes an effect that describes it (Reject, InvalidCommand,
// InvalidOperationCompleted).
//
// At most one module operation runs per instance; commands that arrive meanwhile are folded into the
// follow-up the state holds. Settings are never changed on a live module instance: it is destroyed and
// created again.

#include "momo_source/instance.h"

namespace korva::momo_source::instance {

// Applies `event` to `state`, consuming the event (what it carries moves into the state or the effect).
// Logs, in a TRACE span, the state and event on entry and the effect on return (target
// "momo_source::instance::state_machine").
Effect on_event(InstanceState& state, InstanceEvent&& event);
// The same on a copy of the event.
inline Effect on_event(InstanceState& state, const InstanceEvent& event) {
  return on_event(state, InstanceEvent(event));
}

}  // namespace korva::momo_source::instance
