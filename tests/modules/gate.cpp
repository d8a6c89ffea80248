#include <condition_variable>
#include <mutex>

#include "modules/module_state.h"
#include "modules/module_threads.h"

namespace korva::test_modules {
namespace {

struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  std::size_t waiting = 0;
};

// Never destroyed: calls may still wait here while the process exits.
Gate& gate() {
  static Gate* g = new Gate;
  return *g;
}

}  // namespace

void wait_at_gate() {
  std::unique_lock lock(gate().mutex);
  ++gate().waiting;
  gate().changed.notify_all();
  gate().changed.wait(lock, [] { return gate().open; });
  --gate().waiting;
  gate().changed.notify_all();
}

}  // namespace korva::test_modules

using korva::test_modules::gate;

KORVA_MODULE_EXPORT void TestModule_OpenGate(void) {
  std::lock_guard lock(gate().mutex);
  gate().open = true;
  gate().changed.notify_all();
}

KORVA_MODULE_EXPORT void TestModule_CloseGate(void) {
  std::lock_guard lock(gate().mutex);
  gate().open = false;
}

KORVA_MODULE_EXPORT size_t TestModule_Waiting(void) {
  std::lock_guard lock(gate().mutex);
  return gate().waiting;
}
