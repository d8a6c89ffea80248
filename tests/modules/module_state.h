#pragma once

// What every test module shares: the record of the calls it received, the statuses it is told to return,
// the callback it was given, and the two-call protocol of GetModuleInformationSync. Each module library has
// its own copy (the libraries are loaded with local symbols).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "korva/momo_c_api.h"
#include "modules/test_module_api.h"
#include "modules/wire.h"

#define KORVA_MODULE_EXPORT extern "C" __attribute__((visibility("default")))

namespace korva::test_modules {

void record_initialize(std::uint64_t index, MomoCallback callback);

// Records an instance call and returns the status set for `function`.
std::int32_t record_call(const char* function, std::uint64_t id, const std::uint8_t* request,
                         std::size_t length);

// Hands one message to the probe's callback under the module's index (nothing before initialisation).
void send(const Wire& message);

// GetModuleInformationSync over `information`: reports the size when `buffer` is null, else copies it.
std::int32_t answer_information(std::uint8_t* buffer, std::size_t* length, std::uint32_t mode,
                                const std::vector<std::uint8_t>& information);

// A ModuleInformationMessage envelope with metadata (vendor, name), a revision, the sensor types "ping"
// (flags 3), "store" (flags 3, 9, 9) and "bare" (no flags), the meta scan "discover" and the check "reach".
Wire module_information(const char* vendor, const char* name, std::uint64_t revision);

}  // namespace korva::test_modules
