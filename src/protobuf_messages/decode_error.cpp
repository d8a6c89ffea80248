/*
 * Joins the context pairs and the description into one text, in the order the pairs are stored.
 */
#include "protobuf_messages/decode_error.h"

namespace korva::protobuf_messages {

std::string DecodeError::to_string() const {
  std::string out = "failed to decode Protobuf message: ";
  for (const auto& [message, field] : context) out += message + "." + field + ": ";
  out += description;
  return out;
}

}  // namespace korva::protobuf_messages
