// What the loader's binding must allow (built into a module beside good_module.cpp):
//   MODULE_UNRESOLVED      TestModule_NeverCalled calls a function that nothing defines. With lazy binding
//                          the module loads, since the probe never calls it; binding at load would fail.
//   MODULE_HELPER_VALUE    TestModule_Helper returns the value, and TestModule_CallHelper (helper_call.cpp)
//                          calls it through the symbol table. Two modules exporting the same helper each
//                          reach their own only while every library keeps its symbols local.

#include <cstdint>

#include "modules/module_state.h"

#ifdef MODULE_UNRESOLVED
extern "C" std::int32_t korva_test_symbol_nobody_defines(void);
KORVA_MODULE_EXPORT std::int32_t TestModule_NeverCalled(void) { return korva_test_symbol_nobody_defines(); }
#endif

#ifdef MODULE_HELPER_VALUE
KORVA_MODULE_EXPORT std::int32_t TestModule_Helper(void) { return MODULE_HELPER_VALUE; }
#endif
