#pragma once

// The one error value of every decoder: a description and the (message name, field name) pairs that the
// failure passed on its way out, innermost first. Callers report failures in texts of their own; the
// description is for tests and debugging and never reaches a log record, reply or file.

#include <string>
#include <utility>
#include <vector>

namespace korva::protobuf_messages {

struct DecodeError {
  std::string description;
  std::vector<std::pair<std::string, std::string>> context;

  // "failed to decode Protobuf message: Component.config: CreateJobRequest.sources: <description>".
  std::string to_string() const;

  bool operator==(const DecodeError&) const = default;
};

}  // namespace korva::protobuf_messages
