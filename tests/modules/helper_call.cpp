// Calls TestModule_Helper from another translation unit, so that the call goes through the dynamic symbol
// table rather than straight to the definition (see linking.cpp).

#include <cstdint>

#include "modules/module_state.h"

extern "C" std::int32_t TestModule_Helper(void);

KORVA_MODULE_EXPORT std::int32_t TestModule_CallHelper(void) { return TestModule_Helper(); }
