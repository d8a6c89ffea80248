#include "momo/load_error.h"

#include "protobuf_messages/debug_text.h"

namespace korva::momo {

std::string MomoDirectoryError::to_string() const {
  return kind == Kind::CreateDirectories ? "Failed to create momo directories"
                                         : "Failed to read momo directories";
}

std::string ModuleLoadError::to_string() const {
  switch (kind) {
    case Kind::Library:
      return "could not load monitoring module at " + path_debug(path) + ": `" + detail + "`";
    case Kind::LoadingMim:
      return "loading MIM failed";
    case Kind::DecodeMim:
      return "could not decode MIM";
    case Kind::UnsupportedApiLevel:
      return "api level `" + std::to_string(value) + "` is not supported";
    case Kind::Initialization:
      return "initialization of monitoring module at " + path_debug(path) + " returned " +
             std::to_string(value);
    case Kind::InvalidUnicode:
      return "Invalid unicode in module path: " + path_debug(path);
  }
  return "module load error";
}

std::string path_debug(const std::filesystem::path& path) {
  return protobuf_messages::debug_quoted(path.native());
}

}  // namespace korva::momo
