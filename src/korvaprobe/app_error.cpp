/*
 * Turns the program's final result into a message and an exit code. A visitor words each
 * alternative of the variant, the alternative's position picks the code, and report joins the two:
 * it prints the message for a failure and returns the code.
 */
#include "korvaprobe/app_error.h"

#include <cstdio>

namespace korva::korvaprobe {

std::string AppError::text() const {
  struct Visitor {
    std::string operator()(const Success&) const { return "Success"; }
    std::string operator()(const SignalHandler& e) const {
      return "Could not set up signal handler (" + e.error + ")";
    }
    std::string operator()(const InvalidProbeId& e) const {
      return "The Probe-ID must be a non-null UUIDv4, such as '" + e.example.hyphenated() + "'";
    }
    std::string operator()(const Config& e) const {
      if (e.error.kind == config::ConfigLoadError::Kind::ReadFile)
        return "Failed to read config file: " + e.error.text;
      return "Invalid configuration: " + e.error.text + ".";
    }
    std::string operator()(const ConfigConversion& e) const {
      if (e.error.kind == config::ConfigFormatError::Kind::Yaml) {
        return "Could not convert config to yaml format: (" + e.error.yaml_message + ")";
      }
      return "Could not convert config to dotenv format (" + e.error.dotenv.text() + ")";
    }
    std::string operator()(const Nats& e) const { return "Could not set up NATS (" + e.error + ")"; }
    std::string operator()(const ProbeActor& e) const {
      return "Could not set up probe actor (" + e.error + ")";
    }
    std::string operator()(const MomoLoad& e) const {
      return "Could not load monitoring modules (" + e.error + ")";
    }
    std::string operator()(const Nkey& e) const { return "Could not generate NKey (" + e.error + ")"; }
    std::string operator()(const Output& e) const {
      return "Could not write to standard output (" + e.error + ")";
    }
  };
  // An alternative added without an overload in Visitor fails to compile here, whereas exit_code
  // would quietly give it the default code 1.
  return std::visit(Visitor{}, value);
}

// The cases are positions in the variant's declaration: 2 to 4 are InvalidProbeId, Config and
// ConfigConversion, and 7 is MomoLoad. Inserting or moving an alternative there shifts these codes
// without a compile error.
int AppError::exit_code() const {
  switch (value.index()) {
    case 0:
      return 0;
    case 2:
    case 3:
    case 4:
      return 3;
    case 7:
      return 4;
    default:
      return 1;
  }
}

int AppError::report() const {
  if (!std::holds_alternative<Success>(value)) {
    const std::string line = text() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  return exit_code();
}

}  // namespace korva::korvaprobe
