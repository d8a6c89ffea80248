#pragma once

// Helpers for the output tests: a fixed environment, installing built layers, reading files back.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "qel_logger/logger.h"

namespace korva::qel_logger::testing {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The logging section as the program's built-in configuration gives it: console at info without time,
// journal off with the prefix KORVAPROBE, no file output, no span export.
inline Config builtin_logging() {
  Config c;
  c.console = console::Config{LevelFilter::Info, true};
  c.journald = journald::Config{LevelFilter::Off, std::string("KORVAPROBE")};
  return c;
}

inline Clock fixed_clock() {
  // 2026-01-02T03:04:05.123456Z
  return [] { return std::chrono::system_clock::time_point(std::chrono::microseconds(1767323045123456LL)); };
}

// A file that stands in for standard output or standard error.
class CapturedFd {
 public:
  explicit CapturedFd(std::filesystem::path path)
      : path_(std::move(path)), fd_(::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {}
  ~CapturedFd() { ::close(fd_); }
  int fd() const { return fd_; }
  std::string text() const { return read_file(path_); }

 private:
  std::filesystem::path path_;
  int fd_;
};

// Installs the layers' outputs and filter for the lifetime of the object.
class InstalledLayers {
 public:
  explicit InstalledLayers(Layers& layers) {
    auto sub = std::make_shared<Subscriber>();
    sub->filter = layers.filter;
    sub->outputs = layers.outputs;
    install(std::move(sub));
  }
  ~InstalledLayers() { uninstall(); }
};

inline std::string thread_tag() {
  const auto n = thread_number();
  return "ThreadId(" + std::string(n < 10 ? "0" : "") + std::to_string(n) + ")";
}

}  // namespace korva::qel_logger::testing
