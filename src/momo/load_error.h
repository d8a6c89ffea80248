#pragma once

// Failures of loading: of the whole momo directory, and of one module (which is then skipped).

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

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

struct ModuleLoadError {
  enum class Kind {
    Library,
    LoadingMim,
    DecodeMim,
    UnsupportedApiLevel,
    Initialization,
    InvalidUnicode,
  };
  Kind kind;
  // Library and Initialization: the library path; InvalidUnicode: the module path.
  std::filesystem::path path;
  // Library: the dynamic loader's error; DecodeMim: the decode error (never shown).
  std::string detail;
  // UnsupportedApiLevel: the level; Initialization: the status.
  std::int32_t value = 0;

  static ModuleLoadError library(std::filesystem::path library_path, std::string loader_error) {
    return {Kind::Library, std::move(library_path), std::move(loader_error), 0};
  }
  static ModuleLoadError loading_mim() { return {Kind::LoadingMim, {}, {}, 0}; }
  static ModuleLoadError decode_mim(std::string decode_error) {
    return {Kind::DecodeMim, {}, std::move(decode_error), 0};
  }
  static ModuleLoadError unsupported_api_level(std::int32_t level) {
    return {Kind::UnsupportedApiLevel, {}, {}, level};
  }
  static ModuleLoadError initialization(std::filesystem::path library_path, std::int32_t status) {
    return {Kind::Initialization, std::move(library_path), {}, status};
  }
  static ModuleLoadError invalid_unicode(std::filesystem::path module_path) {
    return {Kind::InvalidUnicode, std::move(module_path), {}, 0};
  }

  std::string to_string() const;
};

// A path in double quotes, with '"' and '\' (and control characters) escaped: how paths appear in texts and
// log fields.
std::string path_debug(const std::filesystem::path& path);

}  // namespace korva::momo
