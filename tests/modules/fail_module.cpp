// A module that fails one step of loading, chosen by FAIL_STEP:
//   1 level          GetApiLevel returns 4
//   2 init           InitializeModule returns 7
//   3 mim_status     the size query of GetModuleInformationSync returns 5
//   4 mim_length     the second GetModuleInformationSync writes a length other than the first
//   5 mim_kind       the module information envelope holds a log message instead
//   6 mim_empty      the module information envelope is empty (no kind)
//   7 mim_decode     the module information bytes are not a well-formed envelope
//   8 mim_huge       the size query announces INT_MAX + 1 bytes: more than the decoder takes, yet a size
//                    the allocator would try
//   9 metadata       the module information has no metadata
//  10 no_function    GetModuleInformationSync is not exported
// Every variant records its InitializeModule call like the other test modules.

#include <cstdint>
#include <limits>

#include "modules/module_state.h"

#ifndef FAIL_STEP
#error "FAIL_STEP must be defined"
#endif

using korva::test_modules::Wire;

namespace {

[[maybe_unused]] std::vector<std::uint8_t> information() {
  switch (FAIL_STEP) {
    case 5:
      return korva::test_modules::runtime_log(3, "not module information").bytes();
    case 6:
      return {};
    case 7:
      // Field 9, length-delimited, claiming more bytes than follow.
      return {0x4A, 0x20, 0x10, 0x01};
    case 9:
      return Wire()
          .message_field(korva::test_modules::field::kModuleInformation, Wire().varint_field(2, 3))
          .bytes();
    default:
      return korva::test_modules::module_information("korva", "fail", 1).bytes();
  }
}

}  // namespace

KORVA_MODULE_EXPORT int32_t GetApiLevel(void) { return FAIL_STEP == 1 ? 4 : 6; }

KORVA_MODULE_EXPORT int32_t InitializeModule(uint64_t module_index, MomoCallback callback) {
  korva::test_modules::record_initialize(module_index, callback);
  return FAIL_STEP == 2 ? 7 : 0;
}

KORVA_MODULE_EXPORT void CleanupModule(void) {}
KORVA_MODULE_EXPORT void GetModuleInformation(void) {}

#if FAIL_STEP != 10
KORVA_MODULE_EXPORT int32_t GetModuleInformationSync(uint8_t* buffer, size_t* length, uint32_t mode) {
  static const std::vector<std::uint8_t> bytes = information();
  if (FAIL_STEP == 3 && buffer == nullptr) return 5;
  const int32_t status = korva::test_modules::answer_information(buffer, length, mode, bytes);
  if (FAIL_STEP == 8 && buffer == nullptr) *length = static_cast<size_t>(std::numeric_limits<int>::max()) + 1;
  if (FAIL_STEP == 4 && buffer != nullptr) *length = bytes.size() - 1;
  return status;
}
#endif
