#pragma once

// The program's overall result: its variant decides the message on standard error and the exit code.

#include <string>
#include <variant>

#include "korvaprobe/example_config.h"
#include "korvaprobe/load.h"

namespace korva::korvaprobe {

struct AppError {
  struct Success {};
  struct SignalHandler {
    std::string error;
  };
  struct InvalidProbeId {
    Uuid example;
  };
  struct Config {
    config::ConfigLoadError error;
  };
  struct ConfigConversion {
    config::ConfigFormatError error;
  };
  struct Nats {
    std::string error;
  };
  struct ProbeActor {
    std::string error;
  };
  struct MomoLoad {
    std::string error;
  };
  struct Nkey {
    std::string error;
  };
  // Failures of the program's own output (a closed pipe, a full disk) end it without a crash.
  struct Output {
    std::string error;
  };
  std::variant<Success, SignalHandler, InvalidProbeId, Config, ConfigConversion, Nats, ProbeActor, MomoLoad,
               Nkey, Output>
      value;

  std::string text() const;
  int exit_code() const;
  // Writes the text and a line break to standard error unless successful; returns the exit code.
  int report() const;
};

}  // namespace korva::korvaprobe
