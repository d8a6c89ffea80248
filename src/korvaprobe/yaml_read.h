#pragma once

// Reading YAML text into the value tree (libyaml's event parser). Aliases are expanded, but the total of
// nodes, the bytes of text they expand to (base/yaml_expansion.h) and the nesting depth are capped, so that a
// small hostile file cannot exhaust memory or stack.

#include <string>
#include <string_view>

#include "korvaprobe/value.h"

namespace korva::korvaprobe::config {

inline constexpr std::size_t kMaxYamlNodes = 100000;
inline constexpr std::size_t kMaxYamlDepth = 64;

// The document's root map; an empty document gives an empty map. The error text describes the problem.
Result<Value, std::string> read_yaml(std::string_view text, Origin origin);

// The text of the single scalar that the YAML text holds, without quotes and without a tag before it.
Result<std::string, std::string> read_yaml_scalar(std::string_view text);

// What a plain (unquoted, untagged) scalar means: null, a boolean, a number or text.
Value resolve_plain_scalar(std::string_view text, Origin origin);

}  // namespace korva::korvaprobe::config
