#pragma once

// Access to the test modules for tests: where the build put them, installing one into a momo directory,
// and reaching the test-only functions of a module the loader has opened.
//
// Link korva::test_modules; it builds every module first. The modules (built as
// <KORVA_TEST_MODULE_DIR>/<name>/lib<name>.so):
//   good           korva.good, level 6, revision 7: sensor types ping (flags 3), store (flags 3, 9, 9) and
//                  bare (no flags), meta scan discover, check reach
//   good_level5    korva.good5, level 5, otherwise like good
//   acme_ping      acme.ping, revision 11, otherwise like good
//   partial        korva.partial: like good, without ExecuteMetaScan and ExecuteCheck
//   hang           korva.hang: like good, but every instance call blocks until the gate is opened
//   threads        korva.threads: like good, but greets and answers sensor scans from threads of its own
//   lazy           korva.lazy: like good, plus a function never called that calls an undefined symbol
//   twin_a, twin_b korva.twin_a, korva.twin_b: like good, both exporting TestModule_Helper (returning 1 and
//                  2) and TestModule_CallHelper, which calls it through the symbol table (linking.cpp)
//   fail_level, fail_init, fail_mim_status, fail_mim_length, fail_mim_kind, fail_mim_empty, fail_mim_decode,
//   fail_mim_huge, fail_metadata, fail_no_function: each fails one step of loading (fail_module.cpp)

#include <dlfcn.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "modules/test_module_api.h"

namespace korva::testing {

inline std::filesystem::path test_module_library(std::string_view name) {
  const std::string n(name);
  return std::filesystem::path(KORVA_TEST_MODULE_DIR) / n / ("lib" + n + ".so");
}

// Copies the built module `name` into `momo_dir` as the module `as` (<momo_dir>/orvendal/<as>/lib<as>.so,
// directories created as needed) and returns the library path.
inline std::filesystem::path install_test_module(const std::filesystem::path& momo_dir, std::string_view name,
                                                 std::string_view as = {}) {
  const std::string target(as.empty() ? name : as);
  const std::filesystem::path dir = momo_dir / "orvendal" / target;
  std::filesystem::create_directories(dir);
  const std::filesystem::path library = dir / ("lib" + target + ".so");
  std::filesystem::copy_file(test_module_library(name), library,
                             std::filesystem::copy_options::overwrite_existing);
  return library;
}

// A module library that is already loaded (by the loader under test), reached by the same path. Holding it
// keeps the library loaded; it never loads one by itself.
class LoadedTestModule {
 public:
  explicit LoadedTestModule(const std::filesystem::path& library)
      : handle_(dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD)) {}
  ~LoadedTestModule() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  LoadedTestModule(const LoadedTestModule&) = delete;
  LoadedTestModule& operator=(const LoadedTestModule&) = delete;

  bool loaded() const { return handle_ != nullptr; }

  template <class F>
  F* function(const char* name) const {
    if (handle_ == nullptr) throw std::runtime_error("test module not loaded");
    void* address = dlsym(handle_, name);
    if (address == nullptr) throw std::runtime_error(std::string("test module lacks ") + name);
    return reinterpret_cast<F*>(address);
  }

  std::int32_t initialize_count() const {
    return function<decltype(TestModule_InitializeCount)>("TestModule_InitializeCount")();
  }
  std::uint64_t initialize_index() const {
    return function<decltype(TestModule_InitializeIndex)>("TestModule_InitializeIndex")();
  }
  void* initialize_callback() const {
    return function<decltype(TestModule_InitializeCallback)>("TestModule_InitializeCallback")();
  }
  std::int32_t information_call_count() const {
    return function<decltype(TestModule_InformationCallCount)>("TestModule_InformationCallCount")();
  }

  std::vector<TestModuleCall> calls() const {
    std::vector<TestModuleCall> out(function<decltype(TestModule_CallCount)>("TestModule_CallCount")());
    auto get = function<decltype(TestModule_GetCall)>("TestModule_GetCall");
    for (std::size_t i = 0; i < out.size(); ++i) get(i, &out[i]);
    return out;
  }

  std::vector<std::uint8_t> request(std::size_t i) const {
    auto get = function<decltype(TestModule_GetRequest)>("TestModule_GetRequest");
    std::vector<std::uint8_t> bytes(get(i, nullptr, 0));
    get(i, bytes.data(), bytes.size());
    return bytes;
  }

  void set_status(const char* function_name, std::int32_t status) const {
    function<decltype(TestModule_SetStatus)>("TestModule_SetStatus")(function_name, status);
  }

 private:
  void* handle_;
};

}  // namespace korva::testing
