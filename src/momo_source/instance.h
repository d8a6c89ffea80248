#pragma once

// The life of one job inside the momo source, as plain values: the instance's state (which module operation
// runs for it and what was asked for in the meantime), the events that move it (the scheduler's commands
// and the completions of module operations), and the one effect each transition asks for. The transition
// function is in momo_source/instance/state_machine.h.
//
// Every type has a debug text in the record form of the log fields ("Creating(DestroyCreate(SensorSettings(
// ...)))", "InvalidEvent { command: Scan, state: Destroyed }"); Effect and FailureKind also have a display
// text. Settings are shown through SensorSettings::debug, which never shows persistent data or passwords.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "momo/capability.h"
#include "momo/sensor_settings.h"
#include "momo_source/box.h"

namespace korva::momo_source {

using momo::Capability;
using momo::CapabilitySet;
using momo::SensorSettings;

// Settings that an event, a queued follow-up or an effect owns.
using Settings = Box<SensorSettings>;

// Why an instance is Failed. The display text is the error text sent to the core.
namespace failure_kind {
struct Creation {
  static constexpr const char* kName = "Creation";
};
struct MissingCapabilities {
  static constexpr const char* kName = "MissingCapabilities";
  CapabilitySet capabilities;
};
struct Destruction {
  static constexpr const char* kName = "Destruction";
};
struct Timeout {
  static constexpr const char* kName = "Timeout";
};
struct Simulation {
  static constexpr const char* kName = "Simulation";
};
}  // namespace failure_kind

using FailureKind = std::variant<failure_kind::Creation, failure_kind::MissingCapabilities,
                                 failure_kind::Destruction, failure_kind::Timeout, failure_kind::Simulation>;

// The follow-ups an instance queues while an operation runs. S is the settings of a re-creation or of a
// simulated failure.
namespace follow_up {
struct Nothing {
  static constexpr const char* kName = "Nothing";
};
struct Scan {
  static constexpr const char* kName = "Scan";
};
struct Destroy {
  static constexpr const char* kName = "Destroy";
};
// Scan once, then destroy: the one-off scan of a job without schedule.
struct ScanDestroy {
  static constexpr const char* kName = "ScanDestroy";
};
struct DestroySimulate {
  static constexpr const char* kName = "DestroySimulate";
  Settings settings;
};
struct DestroySimulateScan {
  static constexpr const char* kName = "DestroySimulateScan";
  Settings settings;
};
struct DestroyCreate {
  static constexpr const char* kName = "DestroyCreate";
  Settings settings;
};
struct DestroyCreateScan {
  static constexpr const char* kName = "DestroyCreateScan";
  Settings settings;
};
struct Create {
  static constexpr const char* kName = "Create";
  Settings settings;
};
struct Simulate {
  static constexpr const char* kName = "Simulate";
  Settings settings;
};
struct SimulateScan {
  static constexpr const char* kName = "SimulateScan";
  Settings settings;
};
struct CreateScan {
  static constexpr const char* kName = "CreateScan";
  Settings settings;
};
}  // namespace follow_up

// What follows a running creation.
using CreatingThen =
    std::variant<follow_up::Nothing, follow_up::Scan, follow_up::Destroy, follow_up::DestroySimulate,
                 follow_up::DestroySimulateScan, follow_up::ScanDestroy, follow_up::DestroyCreate,
                 follow_up::DestroyCreateScan>;
// What follows a running scan.
using ScanningThen =
    std::variant<follow_up::Nothing, follow_up::Destroy, follow_up::DestroySimulate,
                 follow_up::DestroySimulateScan, follow_up::DestroyCreate, follow_up::DestroyCreateScan>;
// What follows a running destruction.
using DestroyingThen = std::variant<follow_up::Nothing, follow_up::Create, follow_up::Simulate,
                                    follow_up::SimulateScan, follow_up::CreateScan>;

namespace instance_state {
// The module holds a live sensor instance; nothing runs.
struct Idle {
  static constexpr const char* kName = "Idle";
};
// No usable module instance.
struct Failed {
  static constexpr const char* kName = "Failed";
  FailureKind kind;
};
struct Creating {
  static constexpr const char* kName = "Creating";
  CreatingThen then;
};
struct Scanning {
  static constexpr const char* kName = "Scanning";
  ScanningThen then;
};
struct Destroying {
  static constexpr const char* kName = "Destroying";
  DestroyingThen then;
};
// Final: the instance is removed.
struct Destroyed {
  static constexpr const char* kName = "Destroyed";
};
// A one-shot meta scan runs.
struct MetaScanning {
  static constexpr const char* kName = "MetaScanning";
};
// A one-shot check runs.
struct Checking {
  static constexpr const char* kName = "Checking";
};
}  // namespace instance_state

using InstanceState =
    std::variant<instance_state::Idle, instance_state::Failed, instance_state::Creating,
                 instance_state::Scanning, instance_state::Destroying, instance_state::Destroyed,
                 instance_state::MetaScanning, instance_state::Checking>;

// The outcome of one observed module operation.
enum class OperationCompleted : std::uint8_t {
  CreationSucceeded,
  CreationFailed,
  DestructionSucceeded,
  DestructionFailed,
  ScanFinished,
  MetaScanFinished,
  CheckFinished,
  Timeout,
};

// The commands an instance gets. From the scheduler come Create, Scan, Destroy, ScanPaused, MetaScan and
// Check; Simulate is what a Create becomes when its settings ask for simulation.
namespace instance_event {
struct Create {
  static constexpr const char* kName = "Create";
  Settings settings;
};
struct Simulate {
  static constexpr const char* kName = "Simulate";
  Settings settings;
};
struct Scan {
  static constexpr const char* kName = "Scan";
};
struct Destroy {
  static constexpr const char* kName = "Destroy";
};
// Create, scan once, destroy: a job without schedule.
struct ScanPaused {
  static constexpr const char* kName = "ScanPaused";
  Settings settings;
};
struct MetaScan {
  static constexpr const char* kName = "MetaScan";
  Settings settings;
};
struct Check {
  static constexpr const char* kName = "Check";
  Settings settings;
};
}  // namespace instance_event

// A command, or a completion (the OperationCompleted value stands for the completion event of its name).
using InstanceEvent = std::variant<instance_event::Create, instance_event::Simulate, instance_event::Scan,
                                   instance_event::Destroy, instance_event::ScanPaused,
                                   instance_event::MetaScan, instance_event::Check, OperationCompleted>;

inline InstanceEvent completion_event(OperationCompleted completed) { return InstanceEvent(completed); }

// A command that the state never accepts; the state is a copy.
struct InvalidEvent {
  InstanceEvent command;
  InstanceState state;
};

// A completion that the state did not expect; the state is a copy.
struct InvalidOperationCompleted {
  OperationCompleted operation_completed;
  InstanceState state;
};

namespace effect {
struct Noop {
  static constexpr const char* kName = "Noop";
};
// The command is dropped.
struct Reject {
  static constexpr const char* kName = "Reject";
};
// The instance is taken out of the momo source.
struct Remove {
  static constexpr const char* kName = "Remove";
};
struct InvalidOperationCompleted {
  static constexpr const char* kName = "InvalidOperationCompleted";
  Box<momo_source::InvalidOperationCompleted> value;
};
struct InvalidCommand {
  static constexpr const char* kName = "InvalidCommand";
  Box<InvalidEvent> value;
};
// Send the failure to the core as an error message.
struct EmitError {
  static constexpr const char* kName = "EmitError";
  FailureKind kind;
};
struct CreateSensorInstance {
  static constexpr const char* kName = "CreateSensorInstance";
  Settings settings;
};
struct DestroySensorInstance {
  static constexpr const char* kName = "DestroySensorInstance";
};
struct ExecuteSensorScan {
  static constexpr const char* kName = "ExecuteSensorScan";
};
struct ExecuteMetaScan {
  static constexpr const char* kName = "ExecuteMetaScan";
  Settings settings;
};
struct ExecuteCheck {
  static constexpr const char* kName = "ExecuteCheck";
  Settings settings;
};
}  // namespace effect

// What the momo source is to do after one transition.
using Effect = std::variant<effect::Noop, effect::Reject, effect::Remove, effect::InvalidOperationCompleted,
                            effect::InvalidCommand, effect::EmitError, effect::CreateSensorInstance,
                            effect::DestroySensorInstance, effect::ExecuteSensorScan, effect::ExecuteMetaScan,
                            effect::ExecuteCheck>;

// One job's instance: its state and the index of its module in the module store.
struct Instance {
  InstanceState state;
  std::uint64_t module_id = 0;
};

// Failed(Destruction) and Failed(Timeout): the module instance may still exist and a thread may still be
// inside the module; nothing can use or clean up such an instance.
bool is_zombie(const InstanceState& state);

// "PersistentData".
std::string_view debug_string(Capability capability);
// The set form: "{PersistentData}", "{}".
std::string debug_string(const CapabilitySet& capabilities);
std::string debug_string(const FailureKind& kind);
std::string debug_string(const CreatingThen& then);
std::string debug_string(const ScanningThen& then);
std::string debug_string(const DestroyingThen& then);
std::string debug_string(const InstanceState& state);
std::string_view debug_string(OperationCompleted completed);
std::string debug_string(const InstanceEvent& event);
std::string debug_string(const InvalidEvent& invalid);
std::string debug_string(const InvalidOperationCompleted& invalid);
std::string debug_string(const Effect& effect);
// "Instance { state: Idle, module_id: 0 }".
std::string debug_string(const Instance& instance);

// "Sensor creation failed", "Sensor is incompatible, due to missing capabilities {PersistentData}",
// "Sensor destruction failed", "Instance action timed out", "#O34".
std::string display_string(const FailureKind& kind);
// The debug text, except "CreateSensorInstance", "ExecuteMetaScan" and "ExecuteCheck" without their settings.
std::string display_string(const Effect& effect);

}  // namespace korva::momo_source
