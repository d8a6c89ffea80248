#include "korvaprobe/monitoring_endpoint/json_number.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace korva::korvaprobe::monitoring_endpoint {

std::optional<nlohmann::json> json_float(float value) {
  if (!std::isfinite(value)) return std::nullopt;
  // The float's shortest text read as a double prints back as that same text.
  char text[32];
  const auto written = std::to_chars(text, text + sizeof text - 1, value);
  *written.ptr = '\0';
  return nlohmann::json(std::strtod(text, nullptr));
}

}  // namespace korva::korvaprobe::monitoring_endpoint
