#pragma once

// JSON numbers for the metrics records. A 32-bit float is written with the shortest digits that read back as
// the same float (0.1f as 0.1, not as the double 0.10000000149011612); a non-finite value has no JSON form.

#include <nlohmann/json.hpp>
#include <optional>

namespace korva::korvaprobe::monitoring_endpoint {

std::optional<nlohmann::json> json_float(float value);

}  // namespace korva::korvaprobe::monitoring_endpoint
