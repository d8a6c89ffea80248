#pragma once

// The value tree of the layered configuration: what every layer (defaults, environment, file, command
// line) is made into, what the layers are joined into and what the section readers read. Every node
// carries the layer it came from, so that errors can name it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace korva::korvaprobe::config {

enum class Origin : std::uint8_t { None, Cli, File, Env, Defaults };

struct Value;
using Map = std::map<std::string, Value>;  // entries in ascending byte order of the keys
using Array = std::vector<Value>;

struct Integer {
  bool negative = false;
  std::uint64_t magnitude = 0;
  bool operator==(const Integer&) const = default;
};
struct Null {
  bool operator==(const Null&) const = default;
};

struct Value {
  std::variant<Null, bool, Integer, double, std::string, Map, Array> data;
  Origin origin = Origin::None;

  Value() = default;
  template <class T>
  Value(T v, Origin o = Origin::None) : data(std::move(v)), origin(o) {}

  bool is_null() const { return std::holds_alternative<Null>(data); }
  const std::string* text() const { return std::get_if<std::string>(&data); }
  const Map* map() const { return std::get_if<Map>(&data); }
  Map* map() { return std::get_if<Map>(&data); }
  const Array* array() const { return std::get_if<Array>(&data); }
  Array* array() { return std::get_if<Array>(&data); }
  const Integer* integer() const { return std::get_if<Integer>(&data); }
  const bool* boolean() const { return std::get_if<bool>(&data); }

  // The node at a dotted key path through nested maps, or none.
  const Value* find(std::string_view dotted_path) const;
  // How errors describe the node: `string "abc"`, `unsigned int 5`, `map` and so on.
  std::string describe() const;
  // The same without the value itself (`string`, `unsigned int`, `map`), for a value that may be a secret.
  std::string kind_name() const;
};

Value unsigned_value(std::uint64_t v, Origin o = Origin::None);

// A failure of reading the tree (or of making a layer).
struct ReadError {
  enum class Kind { Message, InvalidType, InvalidValue, InvalidLength, MissingField, UnknownVariant };
  Kind kind = Kind::Message;
  std::string message;   // Message: the text; UnknownVariant: the variant found
  std::string found;     // InvalidType, InvalidValue: what was found
  std::string expected;  // what the rule expected; UnknownVariant: the accepted words, rendered
  std::size_t length = 0;
  std::vector<std::string> path;  // from the top of the tree down
  Origin origin = Origin::None;

  static ReadError msg(std::string text) {
    ReadError e;
    e.message = std::move(text);
    return e;
  }
  static ReadError of_kind(Kind k) {
    ReadError e;
    e.kind = k;
    return e;
  }
  static ReadError invalid_type(const Value& found, std::string expected);
  static ReadError invalid_value(std::string found, std::string expected);
  static ReadError missing_field(std::string name);
  static ReadError invalid_length(std::size_t n, std::string expected);

  // Puts a key in front of the path and attaches the origin when none is known yet.
  ReadError& under(std::string key, Origin o);
  // "<description>[ for key "<path>"][ in <layer>]"
  std::string render() const;
};

template <class T>
using ReadResult = Result<T, ReadError>;

std::string origin_name(Origin origin);

// Text in double quotes with double quote, backslash and control characters escaped, as debug output
// writes texts: the form of the protocol messages' debug texts.
std::string debug_quoted(std::string_view text);

// Joins `lower` beneath `higher`: maps merge key by key, in every other case the higher value wins whole.
void join_under(Value& higher, const Value& lower);

}  // namespace korva::korvaprobe::config
