/*
 * Pins the exact texts of the momo source's states, events, effects and commands, and with them
 * which failures count as zombies and that a copied event holds its own settings. debug_string
 * spells out payloads, while display_string of an effect drops the settings but keeps the failure
 * kind. The values are built directly and compared, so no source, module or task takes part.
 */
#include <gtest/gtest.h>

#include "momo_source/command.h"
#include "momo_source/instance.h"
#include "momo_source/settings_support.h"

namespace korva::momo_source {
namespace {

using testing::boxed;
using testing::sensor_settings;

// Builds a new box on each call. The tests rely on two calls giving equal debug text, as one call
// makes the value and another the expectation.
Settings ping() { return boxed(sensor_settings({{"sensorkind", "korva.good.ping"}}, "p")); }

TEST(InstanceText, DebugFormsOfStatesEventsAndEffects) {
  // Taken from the settings themselves, so the cases below fix the wrapping around the settings
  // and not the settings' own format.
  const std::string s = ping()->debug();
  const CapabilitySet persistent{Capability::PersistentData};
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {debug_string(InstanceState(instance_state::Idle{})), "Idle"},
      {debug_string(InstanceState(instance_state::Failed{failure_kind::Timeout{}})), "Failed(Timeout)"},
      {debug_string(InstanceState(instance_state::Failed{failure_kind::MissingCapabilities{persistent}})),
       "Failed(MissingCapabilities({PersistentData}))"},
      {debug_string(InstanceState(instance_state::Creating{follow_up::DestroyCreateScan{ping()}})),
       "Creating(DestroyCreateScan(" + s + "))"},
      {debug_string(InstanceState(instance_state::Scanning{follow_up::Nothing{}})), "Scanning(Nothing)"},
      {debug_string(InstanceState(instance_state::Destroying{follow_up::SimulateScan{ping()}})),
       "Destroying(SimulateScan(" + s + "))"},
      {debug_string(InstanceState(instance_state::Checking{})), "Checking"},
      {debug_string(InstanceEvent(instance_event::ScanPaused{ping()})), "ScanPaused(" + s + ")"},
      {debug_string(InstanceEvent(OperationCompleted::DestructionFailed)), "DestructionFailed"},
      {debug_string(Effect(effect::EmitError{failure_kind::Creation{}})), "EmitError(Creation)"},
      {debug_string(Effect(
           effect::InvalidCommand{Box(InvalidEvent{instance_event::Scan{}, instance_state::Destroyed{}})})),
       "InvalidCommand(InvalidEvent { command: Scan, state: Destroyed })"},
      {debug_string(Effect(effect::InvalidOperationCompleted{Box(InvalidOperationCompleted{
           OperationCompleted::ScanFinished, instance_state::Creating{follow_up::Scan{}}})})),
       "InvalidOperationCompleted(InvalidOperationCompleted { operation_completed: ScanFinished, state: "
       "Creating(Scan) })"},
      {debug_string(Effect(effect::CreateSensorInstance{ping()})), "CreateSensorInstance(" + s + ")"},
      {debug_string(Instance{instance_state::Idle{}, 3}), "Instance { state: Idle, module_id: 3 }"},
      {debug_string(CapabilitySet{}), "{}"},
      {debug_string(MomoSourceCommand(
           command::Instance{{subjects::JobCategory::SensorScan, 42}, instance_event::Scan{}})),
       "Instance(JobId { category: SensorScan, id: 42 }, Scan)"},
      {debug_string(MomoSourceCommand(command::DestroyAll{})), "DestroyAll"},
      {debug_string(MomoSourceCommand(command::Capabilities{Box(persistent)})),
       "Capabilities({PersistentData})"},
  };
  // EXPECT lets the loop go on after a mismatch, so one wrong text does not hide the others.
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(InstanceText, EffectDisplayLeavesSettingsOut) {
  EXPECT_EQ(display_string(Effect(effect::CreateSensorInstance{ping()})), "CreateSensorInstance");
  EXPECT_EQ(display_string(Effect(effect::ExecuteMetaScan{ping()})), "ExecuteMetaScan");
  EXPECT_EQ(display_string(Effect(effect::ExecuteCheck{ping()})), "ExecuteCheck");
  EXPECT_EQ(display_string(Effect(effect::EmitError{failure_kind::Simulation{}})), "EmitError(Simulation)");
  EXPECT_EQ(display_string(Effect(effect::DestroySensorInstance{})), "DestroySensorInstance");
}

TEST(InstanceText, FailureKindTextsAndZombies) {
  // Being a zombie depends on the kind held by Failed: of the five kinds here Destruction and
  // Timeout count, the others do not. These are also the two cases the zombie_count metric
  // describes.
  const struct {
    FailureKind kind;
    std::string text;
    bool zombie;
  } cases[] = {
      {failure_kind::Creation{}, "Sensor creation failed", false},
      {failure_kind::MissingCapabilities{{Capability::PersistentData}},
       "Sensor is incompatible, due to missing capabilities {PersistentData}", false},
      {failure_kind::Destruction{}, "Sensor destruction failed", true},
      {failure_kind::Timeout{}, "Instance action timed out", true},
      {failure_kind::Simulation{}, "#O34", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display_string(c.kind), c.text);
    // The text is streamed because this one assertion serves every row and true or false alone
    // would not tell which kind went wrong.
    EXPECT_EQ(is_zombie(instance_state::Failed{c.kind}), c.zombie) << c.text;
  }
  EXPECT_FALSE(is_zombie(instance_state::Idle{}));
}

TEST(InstanceText, CopiesOwnTheirSettings) {
  InstanceEvent original = instance_event::Create{ping()};
  InstanceEvent copy = original;
  // The pointers lead through the box to the settings object, so comparing them compares identity:
  // a shared box would give the same address twice. The equal debug text afterwards shows that the
  // copy also took the content along.
  const auto* a = &*std::get<instance_event::Create>(original).settings;
  const auto* b = &*std::get<instance_event::Create>(copy).settings;
  EXPECT_NE(a, b);
  EXPECT_EQ(a->debug(), b->debug());
}

}  // namespace
}  // namespace korva::momo_source
