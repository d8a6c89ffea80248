/*
 * Feeds `on_event` each of the 28 listed states paired with each of the 16 listed events and
 * compares the debug texts of the new state and of the returned effect with an expectation. States
 * and events carry short names; `expected` looks a pair of names up in `table` or applies a few
 * general rules, and answers in the same notation. The marks (S), (T) and (Q) in that answer are
 * replaced by real settings text just before the comparison. Two further tests check what a table
 * of texts cannot show: that an effect owns its own copy of queued settings, and that one state
 * variable can be taken through several events in a row.
 */
#include "momo_source/instance/state_machine.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "momo_source/settings_support.h"

namespace korva::momo_source::instance {
namespace {

using testing::boxed;
using testing::sensor_settings;

// S: the settings an event carries; T: settings that ask for simulation; Q: settings queued in the state.
// One setting each: the debug text of a map follows its iteration order, which a copy need not keep.
Settings settings_s() { return boxed(sensor_settings({{"sensorkind", "korva.good.ping"}}, "S")); }
// Used by the "CreateT" event alone. The "simulate" entry is what makes a Create carrying these
// settings take the Simulate rows of the table.
Settings settings_t() { return boxed(sensor_settings({{"simulate", "1"}}, "T")); }
// Builds a new object on every call, so the states in `all_states` share no settings. The
// comparison therefore rests on two separately built Q settings having the same debug text.
Settings settings_q() { return boxed(sensor_settings({{"sensorkind", "korva.good.store"}}, "Q")); }

// Every state, by its debug text with Q written as "Q".
std::vector<std::pair<std::string, InstanceState>> all_states() {
  using namespace instance_state;
  namespace f = follow_up;
  // A single capability keeps the debug text independent of the order in which a set lists its
  // members.
  const CapabilitySet caps{Capability::PersistentData};
  // The name is both the lookup key for the table and, once (Q) is written out, the exact text
  // `debug_string` must give when a state is kept. A spelling that differs from the table finds no
  // row. The elements of an initializer list are const, so the vector copies them, which requires
  // `InstanceState` to be copyable.
  return {
      {"Idle", Idle{}},
      {"Failed(Creation)", Failed{failure_kind::Creation{}}},
      {"Failed(MissingCapabilities({PersistentData}))", Failed{failure_kind::MissingCapabilities{caps}}},
      {"Failed(Destruction)", Failed{failure_kind::Destruction{}}},
      {"Failed(Timeout)", Failed{failure_kind::Timeout{}}},
      {"Failed(Simulation)", Failed{failure_kind::Simulation{}}},
      {"Creating(Nothing)", Creating{f::Nothing{}}},
      {"Creating(Scan)", Creating{f::Scan{}}},
      {"Creating(Destroy)", Creating{f::Destroy{}}},
      {"Creating(DestroySimulate(Q))", Creating{f::DestroySimulate{settings_q()}}},
      {"Creating(DestroySimulateScan(Q))", Creating{f::DestroySimulateScan{settings_q()}}},
      {"Creating(ScanDestroy)", Creating{f::ScanDestroy{}}},
      {"Creating(DestroyCreate(Q))", Creating{f::DestroyCreate{settings_q()}}},
      {"Creating(DestroyCreateScan(Q))", Creating{f::DestroyCreateScan{settings_q()}}},
      {"Scanning(Nothing)", Scanning{f::Nothing{}}},
      {"Scanning(Destroy)", Scanning{f::Destroy{}}},
      {"Scanning(DestroySimulate(Q))", Scanning{f::DestroySimulate{settings_q()}}},
      {"Scanning(DestroySimulateScan(Q))", Scanning{f::DestroySimulateScan{settings_q()}}},
      {"Scanning(DestroyCreate(Q))", Scanning{f::DestroyCreate{settings_q()}}},
      {"Scanning(DestroyCreateScan(Q))", Scanning{f::DestroyCreateScan{settings_q()}}},
      {"Destroying(Nothing)", Destroying{f::Nothing{}}},
      {"Destroying(Create(Q))", Destroying{f::Create{settings_q()}}},
      {"Destroying(Simulate(Q))", Destroying{f::Simulate{settings_q()}}},
      {"Destroying(SimulateScan(Q))", Destroying{f::SimulateScan{settings_q()}}},
      {"Destroying(CreateScan(Q))", Destroying{f::CreateScan{settings_q()}}},
      {"Destroyed", Destroyed{}},
      {"MetaScanning", MetaScanning{}},
      {"Checking", Checking{}},
  };
}

// Every event, by name. "CreateT" is a Create whose settings ask for simulation.
std::vector<std::pair<std::string, InstanceEvent>> all_events() {
  namespace e = instance_event;
  using C = OperationCompleted;
  // The names steer `expected`: an event counts as a completion only if its name contains
  // "Succeeded", "Failed" or "Finished", or is "Timeout". Any other name is taken for a command,
  // and a command other than Scan and Destroy is expected to show its settings in the effect's
  // text. A new event has to fit this scheme or `expected` has to learn about it.
  return {
      {"Create", e::Create{settings_s()}},
      {"CreateT", e::Create{settings_t()}},
      {"Simulate", e::Simulate{settings_s()}},
      {"Scan", e::Scan{}},
      {"Destroy", e::Destroy{}},
      {"ScanPaused", e::ScanPaused{settings_s()}},
      {"MetaScan", e::MetaScan{settings_s()}},
      {"Check", e::Check{settings_s()}},
      {"CreationSucceeded", C::CreationSucceeded},
      {"CreationFailed", C::CreationFailed},
      {"DestructionSucceeded", C::DestructionSucceeded},
      {"DestructionFailed", C::DestructionFailed},
      {"ScanFinished", C::ScanFinished},
      {"MetaScanFinished", C::MetaScanFinished},
      {"CheckFinished", C::CheckFinished},
      {"Timeout", C::Timeout},
  };
}

// One transition as text: in `state`, on `event`, go to `new_state` and return `effect`. Within a
// row, (S) marks the settings the event brings and (Q) those already queued in the state, so a row
// also says which of the two survive. For example, a Create in Creating(DestroyCreate(Q)) gives
// Creating(DestroyCreate(S)): the newer settings replace the queued ones.
struct Row {
  std::string state;
  // Never "CreateT": that event is looked up under "Simulate", so a row with its own name would
  // not be found.
  std::string event;
  // "=" keeps the state.
  std::string new_state;
  // The debug text of the effect. The "=" shorthand is not understood here, only in `new_state`.
  std::string effect;
};

// The transition tables, row for row. Pairs not listed here fall under the general rules (see below).
const std::vector<Row>& table() {
  // Built on the first call and shared by later ones, since `expected` asks for it once per pair.
  // The first matching row wins, so a second row for the same state and event would have no
  // influence. A row that repeats its own state with Noop, such as Scan in
  // Creating(DestroySimulateScan(Q)), differs from "=" with Reject only in the effect: the command
  // is accepted but changes nothing.
  static const std::vector<Row> rows = {
      {"Idle", "Create", "Destroying(Create(S))", "DestroySensorInstance"},
      {"Idle", "Simulate", "Destroying(Simulate(S))", "DestroySensorInstance"},
      {"Idle", "Scan", "Scanning(Nothing)", "ExecuteSensorScan"},
      {"Idle", "Destroy", "Destroying(Nothing)", "DestroySensorInstance"},

      {"Failed(Creation)", "Create", "Creating(Nothing)", "CreateSensorInstance(S)"},
      {"Failed(MissingCapabilities({PersistentData}))", "Create", "Creating(Nothing)",
       "CreateSensorInstance(S)"},
      {"Failed(Simulation)", "Create", "Creating(Nothing)", "CreateSensorInstance(S)"},
      {"Failed(Destruction)", "Create", "=", "Reject"},
      {"Failed(Timeout)", "Create", "=", "Reject"},
      {"Failed(Creation)", "Simulate", "Failed(Simulation)", "Noop"},
      {"Failed(Simulation)", "Simulate", "=", "Noop"},
      {"Failed(MissingCapabilities({PersistentData}))", "Simulate", "=", "Reject"},
      {"Failed(Destruction)", "Simulate", "=", "Reject"},
      {"Failed(Timeout)", "Simulate", "=", "Reject"},
      {"Failed(Creation)", "Scan", "=", "EmitError(Creation)"},
      {"Failed(MissingCapabilities({PersistentData}))", "Scan", "=",
       "EmitError(MissingCapabilities({PersistentData}))"},
      {"Failed(Destruction)", "Scan", "=", "EmitError(Destruction)"},
      {"Failed(Timeout)", "Scan", "=", "EmitError(Timeout)"},
      {"Failed(Simulation)", "Scan", "=", "EmitError(Simulation)"},
      {"Failed(Creation)", "Destroy", "Destroyed", "Remove"},
      {"Failed(MissingCapabilities({PersistentData}))", "Destroy", "Destroyed", "Remove"},
      {"Failed(Simulation)", "Destroy", "Destroyed", "Remove"},
      {"Failed(Destruction)", "Destroy", "=", "Reject"},
      {"Failed(Timeout)", "Destroy", "=", "Reject"},

      {"Creating(Nothing)", "Create", "Creating(DestroyCreate(S))", "Noop"},
      {"Creating(Scan)", "Create", "Creating(DestroyCreateScan(S))", "Noop"},
      {"Creating(Destroy)", "Create", "Creating(DestroyCreate(S))", "Noop"},
      {"Creating(DestroySimulate(Q))", "Create", "Creating(DestroyCreate(S))", "Noop"},
      {"Creating(DestroySimulateScan(Q))", "Create", "Creating(DestroyCreateScan(S))", "Noop"},
      {"Creating(ScanDestroy)", "Create", "Creating(DestroyCreateScan(S))", "Noop"},
      {"Creating(DestroyCreate(Q))", "Create", "Creating(DestroyCreate(S))", "Noop"},
      {"Creating(DestroyCreateScan(Q))", "Create", "Creating(DestroyCreateScan(S))", "Noop"},
      {"Creating(Nothing)", "Simulate", "Creating(DestroySimulate(S))", "Noop"},
      {"Creating(Scan)", "Simulate", "Creating(DestroySimulateScan(S))", "Noop"},
      {"Creating(Destroy)", "Simulate", "Creating(DestroySimulate(S))", "Noop"},
      {"Creating(DestroySimulate(Q))", "Simulate", "Creating(DestroySimulate(S))", "Noop"},
      {"Creating(DestroySimulateScan(Q))", "Simulate", "Creating(DestroySimulateScan(S))", "Noop"},
      {"Creating(ScanDestroy)", "Simulate", "Creating(DestroySimulateScan(S))", "Noop"},
      {"Creating(DestroyCreate(Q))", "Simulate", "Creating(DestroySimulate(S))", "Noop"},
      {"Creating(DestroyCreateScan(Q))", "Simulate", "Creating(DestroySimulateScan(S))", "Noop"},
      {"Creating(Nothing)", "Scan", "Creating(Scan)", "Noop"},
      {"Creating(DestroySimulate(Q))", "Scan", "Creating(DestroySimulateScan(Q))", "Noop"},
      {"Creating(DestroySimulateScan(Q))", "Scan", "Creating(DestroySimulateScan(Q))", "Noop"},
      {"Creating(DestroyCreate(Q))", "Scan", "Creating(DestroyCreateScan(Q))", "Noop"},
      {"Creating(Scan)", "Scan", "=", "Reject"},
      {"Creating(Destroy)", "Scan", "=", "Reject"},
      {"Creating(ScanDestroy)", "Scan", "=", "Reject"},
      {"Creating(DestroyCreateScan(Q))", "Scan", "=", "Reject"},
      {"Creating(Destroy)", "Destroy", "=", "Reject"},
      {"Creating(ScanDestroy)", "Destroy", "=", "Reject"},
      {"Creating(Nothing)", "Destroy", "Creating(Destroy)", "Noop"},
      {"Creating(Scan)", "Destroy", "Creating(Destroy)", "Noop"},
      {"Creating(DestroySimulate(Q))", "Destroy", "Creating(Destroy)", "Noop"},
      {"Creating(DestroySimulateScan(Q))", "Destroy", "Creating(Destroy)", "Noop"},
      {"Creating(DestroyCreate(Q))", "Destroy", "Creating(Destroy)", "Noop"},
      {"Creating(DestroyCreateScan(Q))", "Destroy", "Creating(Destroy)", "Noop"},
      {"Creating(Nothing)", "CreationSucceeded", "Idle", "Noop"},
      {"Creating(Scan)", "CreationSucceeded", "Scanning(Nothing)", "ExecuteSensorScan"},
      {"Creating(Destroy)", "CreationSucceeded", "Destroying(Nothing)", "DestroySensorInstance"},
      {"Creating(ScanDestroy)", "CreationSucceeded", "Scanning(Destroy)", "ExecuteSensorScan"},
      {"Creating(DestroyCreate(Q))", "CreationSucceeded", "Destroying(Create(Q))", "DestroySensorInstance"},
      {"Creating(DestroyCreateScan(Q))", "CreationSucceeded", "Destroying(CreateScan(Q))",
       "DestroySensorInstance"},
      {"Creating(DestroySimulate(Q))", "CreationSucceeded", "Destroying(Simulate(Q))",
       "DestroySensorInstance"},
      {"Creating(DestroySimulateScan(Q))", "CreationSucceeded", "Destroying(SimulateScan(Q))",
       "DestroySensorInstance"},
      {"Creating(Nothing)", "CreationFailed", "Failed(Creation)", "EmitError(Creation)"},
      {"Creating(Scan)", "CreationFailed", "Failed(Creation)", "EmitError(Creation)"},
      {"Creating(Destroy)", "CreationFailed", "Destroyed", "Remove"},
      {"Creating(ScanDestroy)", "CreationFailed", "Destroyed", "Remove"},
      {"Creating(DestroyCreate(Q))", "CreationFailed", "Creating(Nothing)", "CreateSensorInstance(Q)"},
      {"Creating(DestroyCreateScan(Q))", "CreationFailed", "Creating(Scan)", "CreateSensorInstance(Q)"},
      {"Creating(DestroySimulate(Q))", "CreationFailed", "Failed(Simulation)", "Noop"},
      {"Creating(DestroySimulateScan(Q))", "CreationFailed", "Failed(Simulation)", "EmitError(Simulation)"},

      {"Scanning(Nothing)", "Create", "Scanning(DestroyCreate(S))", "Noop"},
      {"Scanning(Destroy)", "Create", "Scanning(DestroyCreate(S))", "Noop"},
      {"Scanning(DestroySimulate(Q))", "Create", "Scanning(DestroyCreate(S))", "Noop"},
      {"Scanning(DestroySimulateScan(Q))", "Create", "Scanning(DestroyCreateScan(S))", "Noop"},
      {"Scanning(DestroyCreate(Q))", "Create", "Scanning(DestroyCreate(S))", "Noop"},
      {"Scanning(DestroyCreateScan(Q))", "Create", "Scanning(DestroyCreateScan(S))", "Noop"},
      {"Scanning(Nothing)", "Simulate", "Scanning(DestroySimulate(S))", "Noop"},
      {"Scanning(Destroy)", "Simulate", "Scanning(DestroySimulate(S))", "Noop"},
      {"Scanning(DestroySimulate(Q))", "Simulate", "Scanning(DestroySimulate(S))", "Noop"},
      {"Scanning(DestroySimulateScan(Q))", "Simulate", "Scanning(DestroySimulateScan(S))", "Noop"},
      {"Scanning(DestroyCreate(Q))", "Simulate", "Scanning(DestroySimulate(S))", "Noop"},
      {"Scanning(DestroyCreateScan(Q))", "Simulate", "Scanning(DestroySimulateScan(S))", "Noop"},
      {"Scanning(DestroySimulate(Q))", "Scan", "Scanning(DestroySimulateScan(Q))", "Noop"},
      {"Scanning(DestroySimulateScan(Q))", "Scan", "Scanning(DestroySimulateScan(Q))", "Noop"},
      {"Scanning(DestroyCreate(Q))", "Scan", "Scanning(DestroyCreateScan(Q))", "Noop"},
      {"Scanning(Nothing)", "Scan", "=", "Reject"},
      {"Scanning(Destroy)", "Scan", "=", "Reject"},
      {"Scanning(DestroyCreateScan(Q))", "Scan", "=", "Reject"},
      {"Scanning(Destroy)", "Destroy", "=", "Reject"},
      {"Scanning(Nothing)", "Destroy", "Scanning(Destroy)", "Noop"},
      {"Scanning(DestroySimulate(Q))", "Destroy", "Scanning(Destroy)", "Noop"},
      {"Scanning(DestroySimulateScan(Q))", "Destroy", "Scanning(Destroy)", "Noop"},
      {"Scanning(DestroyCreate(Q))", "Destroy", "Scanning(Destroy)", "Noop"},
      {"Scanning(DestroyCreateScan(Q))", "Destroy", "Scanning(Destroy)", "Noop"},
      {"Scanning(Nothing)", "ScanFinished", "Idle", "Noop"},
      {"Scanning(Destroy)", "ScanFinished", "Destroying(Nothing)", "DestroySensorInstance"},
      {"Scanning(DestroyCreate(Q))", "ScanFinished", "Destroying(Create(Q))", "DestroySensorInstance"},
      {"Scanning(DestroyCreateScan(Q))", "ScanFinished", "Destroying(CreateScan(Q))",
       "DestroySensorInstance"},
      {"Scanning(DestroySimulate(Q))", "ScanFinished", "Destroying(Simulate(Q))", "DestroySensorInstance"},
      {"Scanning(DestroySimulateScan(Q))", "ScanFinished", "Destroying(SimulateScan(Q))",
       "DestroySensorInstance"},

      {"Destroying(Nothing)", "Create", "Destroying(Create(S))", "Noop"},
      {"Destroying(Create(Q))", "Create", "Destroying(Create(S))", "Noop"},
      {"Destroying(Simulate(Q))", "Create", "Destroying(Create(S))", "Noop"},
      {"Destroying(SimulateScan(Q))", "Create", "Destroying(CreateScan(S))", "Noop"},
      {"Destroying(CreateScan(Q))", "Create", "Destroying(CreateScan(S))", "Noop"},
      {"Destroying(Nothing)", "Simulate", "Destroying(Simulate(S))", "Noop"},
      {"Destroying(Create(Q))", "Simulate", "Destroying(Simulate(S))", "Noop"},
      {"Destroying(Simulate(Q))", "Simulate", "Destroying(Simulate(S))", "Noop"},
      {"Destroying(SimulateScan(Q))", "Simulate", "Destroying(SimulateScan(S))", "Noop"},
      {"Destroying(CreateScan(Q))", "Simulate", "Destroying(SimulateScan(S))", "Noop"},
      {"Destroying(Create(Q))", "Scan", "Destroying(CreateScan(Q))", "Noop"},
      {"Destroying(Simulate(Q))", "Scan", "Destroying(SimulateScan(Q))", "Noop"},
      {"Destroying(SimulateScan(Q))", "Scan", "Destroying(SimulateScan(Q))", "Noop"},
      {"Destroying(Nothing)", "Scan", "=", "Reject"},
      {"Destroying(CreateScan(Q))", "Scan", "=", "Reject"},
      {"Destroying(Nothing)", "Destroy", "=", "Reject"},
      {"Destroying(Create(Q))", "Destroy", "Destroying(Nothing)", "Noop"},
      {"Destroying(Simulate(Q))", "Destroy", "Destroying(Nothing)", "Noop"},
      {"Destroying(SimulateScan(Q))", "Destroy", "Destroying(Nothing)", "Noop"},
      {"Destroying(CreateScan(Q))", "Destroy", "Destroying(Nothing)", "Noop"},
      {"Destroying(Nothing)", "DestructionSucceeded", "Destroyed", "Remove"},
      {"Destroying(Create(Q))", "DestructionSucceeded", "Creating(Nothing)", "CreateSensorInstance(Q)"},
      {"Destroying(CreateScan(Q))", "DestructionSucceeded", "Creating(Scan)", "CreateSensorInstance(Q)"},
      {"Destroying(Simulate(Q))", "DestructionSucceeded", "Failed(Simulation)", "Noop"},
      {"Destroying(SimulateScan(Q))", "DestructionSucceeded", "Failed(Simulation)", "EmitError(Simulation)"},
      {"Destroying(Nothing)", "DestructionFailed", "Failed(Destruction)", "Noop"},
      {"Destroying(Create(Q))", "DestructionFailed", "Failed(Destruction)", "Noop"},
      {"Destroying(Simulate(Q))", "DestructionFailed", "Failed(Destruction)", "Noop"},
      {"Destroying(SimulateScan(Q))", "DestructionFailed", "Failed(Destruction)", "Noop"},
      {"Destroying(CreateScan(Q))", "DestructionFailed", "Failed(Destruction)", "Noop"},

      {"MetaScanning", "MetaScanFinished", "Destroyed", "Remove"},
      {"Checking", "CheckFinished", "Destroyed", "Remove"},
  };
  return rows;
}

// Works on its own copy of `text` and returns it. `from` must not be empty, because an empty
// string is found at every position and the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, which matters when `to` contains `from`.
  // `expected` often replaces "(S)" by "(S)": in "Destroying(Create(S))" the mark is found at 17,
  // the next search starts at 20 and finds nothing. Starting again at 17 would find the same mark
  // for ever.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Decides by the name alone, so it is meant for event names; a state name such as
// "Failed(Creation)" would match as well.
bool is_completion(const std::string& event) {
  return event.find("Succeeded") != std::string::npos || event.find("Failed") != std::string::npos ||
         event.find("Finished") != std::string::npos || event == "Timeout";
}

// The expected (state, effect) in the tables' notation, before S, T and Q are written out.
std::pair<std::string, std::string> expected(const std::string& state, const std::string& event) {
  // A Create asking for simulation is handled as Simulate, also in what the effects record.
  const std::string as = event == "CreateT" ? "Simulate" : event;
  // The mark for the settings this event really brings. It takes the place of (S) in the row
  // found, so that one set of Simulate rows serves both Simulate and CreateT.
  const std::string carried = event == "CreateT" ? "(T)" : "(S)";
  // Scan and Destroy carry no settings, so they appear by name alone; CreateT becomes
  // "Simulate(T)" and Check becomes "Check(S)". For a completion this text is meaningless, but it
  // is not used then.
  const std::string command_text = event == "Scan" || event == "Destroy" ? as : as + carried;
  // These three are refused in every listed state, including MetaScanning and Checking.
  const bool one_shot = event == "ScanPaused" || event == "MetaScan" || event == "Check";
  // States that take no command at all. Completions are still looked up for them:
  // MetaScanFinished, for instance, moves MetaScanning to Destroyed.
  const bool inert = state == "Destroyed" || state == "MetaScanning" || state == "Checking";
  // Tested before the table, which therefore needs no rows for these pairs. The state stays as it
  // was, and the effect records both the command and the state: CreateT in Destroyed gives
  // "InvalidCommand(InvalidEvent { command: Simulate(T), state: Destroyed })".
  if (one_shot || (!is_completion(event) && inert)) {
    return {state, "InvalidCommand(InvalidEvent { command: " + command_text + ", state: " + state + " })"};
  }
  // A time-out overrides whatever the state is, even Destroyed or an earlier failure, and drops
  // any queued follow-up with its settings. It has to be handled before the fallback at the end,
  // which would otherwise expect it to be reported as an invalid completion.
  if (event == "Timeout") return {"Failed(Timeout)", "Noop"};
  for (const Row& row : table()) {
    // Compares with `as`, not `event`, which is how CreateT reaches the Simulate rows.
    if (row.state == state && row.event == as) {
      const std::string new_state = row.new_state == "=" ? state : row.new_state;
      // For CreateT in Idle, the row's "Destroying(Simulate(S))" becomes
      // "Destroying(Simulate(T))". A (Q) is left alone here, since queued settings do not depend
      // on the event; the test writes it out later.
      return {replace_all(new_state, "(S)", carried), replace_all(row.effect, "(S)", carried)};
    }
  }
  // Only a completion may go without a row. For a command this records a failure naming the pair,
  // so a gap in the table is not mistaken for a rule. It is an EXPECT because the ASSERT macros
  // need a function that returns void.
  EXPECT_TRUE(is_completion(event)) << "no table row for the command " << event << " in " << state;
  // A completion that does not fit leaves the state unchanged and is reported: ScanFinished in
  // Idle gives "InvalidOperationCompleted(InvalidOperationCompleted { operation_completed:
  // ScanFinished, state: Idle })".
  return {state, "InvalidOperationCompleted(InvalidOperationCompleted { operation_completed: " + event +
                     ", state: " + state + " })"};
}

// Goes through the full product of states and events and uses non-fatal checks, so one run reports
// all pairs that differ, each with its two names.
TEST(StateMachine, EveryStateAndEventAsTheTablesSay) {
  // The parentheses belong to the marks: a bare "S" would also be found in words such as
  // "Simulate" or "Scan".
  const std::map<std::string, std::string> settings = {
      {"(S)", "(" + settings_s()->debug() + ")"},
      {"(T)", "(" + settings_t()->debug() + ")"},
      {"(Q)", "(" + settings_q()->debug() + ")"},
  };
  auto written_out = [&](std::string text) {
    // The marks are replaced one after the other in map order, (Q), (S), (T), so settings text put
    // in early is searched again for the later marks and must not contain them.
    for (const auto& [token, debug] : settings) text = replace_all(std::move(text), token, debug);
    return text;
  };
  std::size_t pairs = 0;
  for (const auto& [state_name, initial] : all_states()) {
    for (const auto& [event_name, event] : all_events()) {
      // `on_event` changes the state in place, so each event gets a fresh copy; otherwise the
      // second event would start from the result of the first.
      InstanceState state = initial;
      // Taken before the call, to have something to compare with if the call were to move the
      // settings out of the event.
      const std::string given = debug_string(event);
      const Effect effect = on_event(state, event);
      EXPECT_EQ(debug_string(event), given) << "an event passed as an lvalue is copied, not consumed";
      const auto [want_state, want_effect] = expected(state_name, event_name);
      EXPECT_EQ(debug_string(state), written_out(want_state)) << state_name << " gets " << event_name;
      EXPECT_EQ(debug_string(effect), written_out(want_effect)) << state_name << " gets " << event_name;
      ++pairs;
    }
  }
  // 28 states times 16 events make 448 pairs. The check notices an entry lost from either list,
  // which would otherwise just test less; adding a state or an event means changing the factor
  // here.
  EXPECT_EQ(pairs, 28u * 16u);
}

// Compares addresses as well as texts, because the debug texts of the large test would be equal
// even if the effect and the state shared one settings object.
TEST(StateMachine, InvalidEffectsKeepCopiesAndTheInstanceKeepsItsSettings) {
  // ScanFinished does not fit a state that is still creating, so the instance must stay as it is
  // and the effect must describe it, including the queued Q.
  InstanceState state = instance_state::Creating{follow_up::DestroyCreate{settings_q()}};
  const Effect effect = on_event(state, OperationCompleted::ScanFinished);
  const auto& invalid = std::get<effect::InvalidOperationCompleted>(effect);
  // `copy` points into the effect and `own` into the live state. `std::get` throws if either holds
  // another alternative, so a wrong kind of effect or follow-up also fails the test.
  const auto& copy =
      std::get<follow_up::DestroyCreate>(std::get<instance_state::Creating>(invalid.value->state).then);
  const auto& own = std::get<follow_up::DestroyCreate>(std::get<instance_state::Creating>(state).then);
  // Different addresses show that the settings object itself was duplicated, not merely the handle
  // to it. The two checks that follow show that neither side was left emptied by a move.
  EXPECT_NE(&*copy.settings, &*own.settings);
  EXPECT_EQ(copy.settings->debug(), settings_q()->debug());
  EXPECT_EQ(own.settings->debug(), settings_q()->debug());
}

// A whole course: a one-off scan of a job, then a settings change on a live instance.
TEST(StateMachine, CoursesThroughSeveralOperations) {
  // No row of the table leads into Creating(ScanDestroy), so the course has to start from it
  // directly.
  InstanceState state = instance_state::Creating{follow_up::ScanDestroy{}};
  const std::vector<std::pair<InstanceEvent, std::string>> steps = {
      {OperationCompleted::CreationSucceeded, "ExecuteSensorScan"},
      {OperationCompleted::ScanFinished, "DestroySensorInstance"},
      {OperationCompleted::DestructionSucceeded, "Remove"},
  };
  // The steps depend on their order, as each one starts from the state the previous one left:
  // Creating(ScanDestroy), Scanning(Destroy), Destroying(Nothing), Destroyed. The effect names the
  // operation whose completion is the next event.
  for (const auto& [event, effect] : steps) EXPECT_EQ(debug_string(on_event(state, event)), effect);
  EXPECT_EQ(debug_string(state), "Destroyed");

  state = instance_state::Idle{};
  // The settings ask for simulation, so this Create leads to Destroying(Simulate(T)) and not to
  // Destroying(Create(T)): the live instance is removed and no new one follows.
  EXPECT_EQ(debug_string(on_event(state, instance_event::Create{settings_t()})), "DestroySensorInstance");
  // Noop rather than CreateSensorInstance: the state is now Failed(Simulation), which the scan
  // below relies on.
  EXPECT_EQ(debug_string(on_event(state, OperationCompleted::DestructionSucceeded)), "Noop");
  // A scan of a simulated job changes no state and answers with an error. The text compared here
  // comes from `display_string`, a different form from the debug text "Simulation" used in the
  // table.
  EXPECT_EQ(display_string(std::get<effect::EmitError>(on_event(state, instance_event::Scan{})).kind),
            "#O34");
}

}  // namespace
}  // namespace korva::momo_source::instance
