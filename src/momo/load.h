#pragma once

// Loading the monitoring modules of the momo directory, once at start-up:
//
//   <momo>/shared/            created with the module directory when <momo> is missing; never read
//   <momo>/orvendal/<m>/lib<m>.so
//
// Every subdirectory of the module directory (symbolic links followed) is one candidate, in the order the
// operating system lists them; other entries are ignored. A module that fails is logged and skipped; only a
// missing or unreadable directory fails the load.

#include <filesystem>

#include "base/result.h"
#include "korva/momo_c_api.h"
#include "momo/load_error.h"
#include "momo/momo_store.h"

namespace korva::momo {

// Creates <dir>/shared and <dir>/orvendal (mode 0755, parents as needed) when `dir` cannot be read, then
// loads <dir>/orvendal. An existing `dir` without "orvendal" fails with ReadDirectories.
Result<MomoStore, MomoDirectoryError> load_monitoring_modules(const std::filesystem::path& dir,
                                                              MomoCallback callback);

// Loads every candidate of `module_dir`; fails with ReadDirectories only when it cannot be listed.
Result<MomoStore, MomoDirectoryError> load_modules(const std::filesystem::path& module_dir,
                                                   MomoCallback callback);

}  // namespace korva::momo
