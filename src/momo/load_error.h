#pragma once

// Failures of loading: of the whole momo directory, and of one module (which is then skipped).

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace korva::momo {

struct MomoDirectoryError {
  enum class Kind {
    CreateDirectories,
    ReadDirectories,
  };
  Kind kind;
  // The operating system's error; not part of the text.
  std::error_code error;

  // "Failed to create momo directories" / "Failed to read momo directories".
  std::string to_string() const;
};

// The library could not be opened, or it lacks a function needed at load time.
struct LibraryError {
  std::filesystem::path library;
  std::string loader_error;  // the dynamic loader's error
  std::string to_string() const;
};
struct LoadingMimError {
  std::string to_string() const;
};
struct DecodeMimError {
  std::string decode_error;  // never shown
  std::string to_string() const;
};
struct UnsupportedApiLevel {
  std::int32_t level;
  std::string to_string() const;
};
struct InitializationError {
  std::filesystem::path library;
  std::int32_t status;
  std::string to_string() const;
};
struct InvalidUnicodePath {
  std::filesystem::path module_path;
  std::string to_string() const;
};

// Why one module was not loaded: a variant of the failures above, with the named constructors the loader
// uses and the failure's text.
struct ModuleLoadError : std::variant<LibraryError, LoadingMimError, DecodeMimError, UnsupportedApiLevel,
                                      InitializationError, InvalidUnicodePath> {
  using variant::variant;

  static ModuleLoadError library(std::filesystem::path library_path, std::string loader_error) {
    return LibraryError{std::move(library_path), std::move(loader_error)};
  }
  static ModuleLoadError loading_mim() { return LoadingMimError{}; }
  static ModuleLoadError decode_mim(std::string decode_error) {
    return DecodeMimError{std::move(decode_error)};
  }
  static ModuleLoadError unsupported_api_level(std::int32_t level) { return UnsupportedApiLevel{level}; }
  static ModuleLoadError initialization(std::filesystem::path library_path, std::int32_t status) {
    return InitializationError{std::move(library_path), status};
  }
  static ModuleLoadError invalid_unicode(std::filesystem::path module_path) {
    return InvalidUnicodePath{std::move(module_path)};
  }

  std::string to_string() const;
};

// A path in double quotes, with '"' and '\' (and control characters) escaped: how paths appear in texts and
// log fields.
std::string path_debug(const std::filesystem::path& path);

}  // namespace korva::momo
