#pragma once

// The YAML text form of SensorDataMessage, carried in the `config` text of the first source of a create
// request of session protocol versions 3 and 4:
//
//   settings: {host: example}      # text to text
//   persistent: {}                 # text to text
//   channels: {1: cpu, 0x10: mem}  # signed 32-bit integer (decimal, 0x, 0o, 0b; optional sign) to text
//   passwords: {}                  # text to text
//   name: s1                       # text
//
// Every key is optional and may appear once; other keys are skipped whatever their value. An empty text, a
// text of comments or a lone empty document gives the default message. Scalars are taken as written (a number
// or boolean gives its text). Aliases are resolved by reference in the document; the text they copy into the
// message is bounded by bytes (base/yaml_expansion.h) and nesting is limited to 128 levels, so no input can
// make the reader expand a small text into a large message.

#include <string>
#include <string_view>

#include "base/result.h"
#include "zephon.pb.h"

namespace korva::protobuf_messages {

struct YamlError {
  std::string message;  // e.g. "duplicate field `name`"
  bool operator==(const YamlError&) const = default;
};

Result<::zephon::SensorDataMessage, YamlError> parse_sensor_data_message(std::string_view text);

}  // namespace korva::protobuf_messages
