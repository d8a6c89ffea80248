/*
 * Turns load failures into the texts shown to users of the loader. Each failure type words its own
 * message, and the variant passes the request on to the alternative it holds. Details that are
 * kept but left out of the text, such as the decoding error, must be read from the fields.
 */
#include "momo/load_error.h"

#include "protobuf_messages/debug_text.h"

namespace korva::momo {

std::string MomoDirectoryError::to_string() const {
  return kind == Kind::CreateDirectories ? "Failed to create momo directories"
                                         : "Failed to read momo directories";
}

std::string LibraryError::to_string() const {
  return "could not load monitoring module at " + path_debug(library) + ": `" + loader_error + "`";
}

std::string LoadingMimError::to_string() const { return "loading MIM failed"; }

std::string DecodeMimError::to_string() const { return "could not decode MIM"; }

std::string UnsupportedApiLevel::to_string() const {
  return "api level `" + std::to_string(level) + "` is not supported";
}

std::string InitializationError::to_string() const {
  return "initialization of monitoring module at " + path_debug(library) + " returned " +
         std::to_string(status);
}

std::string InvalidUnicodePath::to_string() const {
  return "Invalid unicode in module path: " + path_debug(module_path);
}

std::string ModuleLoadError::to_string() const {
  // The generic lambda is compiled for each alternative, so a failure type added to the variant
  // must have a to_string() too.
  return std::visit([](const auto& failure) { return failure.to_string(); }, *this);
}

std::string path_debug(const std::filesystem::path& path) {
  return protobuf_messages::debug_quoted(path.native());
}

}  // namespace korva::momo
