#pragma once

// The check a module library passes before the dynamic loader maps it. The loader maps every loadable
// segment of the file; a segment that reaches past the end of a file cut short (an interrupted copy) is
// mapped beyond the file, and the first access to it kills the process with SIGBUS inside the loader.
// So the file must be an ELF shared object of this machine's class and byte order, and every loadable
// segment must lie within it.

#include <filesystem>
#include <string>

#include "base/result.h"

namespace korva::momo {

// Nothing when the library may be opened; otherwise the reason, in the form of the loader's own errors
// (the path, ": " and what is wrong).
Result<void, std::string> check_shared_object(const std::filesystem::path& library);

}  // namespace korva::momo
