#pragma once

// Behaviours of the hang and threads modules (gate.cpp, threads.cpp); each is linked only into its module.

#include <functional>

#include "modules/wire.h"

namespace korva::test_modules {

// hang: blocks the calling thread until the gate is open.
void wait_at_gate();

// threads: one thread of the module sends a runtime log line through the callback.
void start_greeting();
// threads: several threads of the module each send a number of messages made by `make`.
void start_burst(std::function<Wire()> make);

}  // namespace korva::test_modules
