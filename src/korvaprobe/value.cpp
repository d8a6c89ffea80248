/*
 * Implements lookup, description and joining for the configuration tree, and builds and renders
 * the errors of reading it. A reader that fails makes a ReadError through one of the factories;
 * each enclosing level then calls under() on the way out, adding its key and, if still unknown,
 * its layer. render() finally turns the collected kind, path and origin into one line. join_under
 * copies nodes together with their origin, so an error can still name the right layer after the
 * layers are joined.
 */
#include "korvaprobe/value.h"

#include <cctype>
#include <cstdio>

#include "protobuf_messages/debug_text.h"

namespace korva::korvaprobe::config {

// Integer keeps sign and magnitude apart, so the full std::uint64_t range fits without loss.
Value unsigned_value(std::uint64_t v, Origin o) { return Value(Integer{false, v}, o); }

// Walks one key per turn: "a.b" looks up "a", then "b" in the map found there. An empty path gives
// this node itself; a missing key or a non-map on the way gives nullptr. A key that itself
// contains a dot can't be reached. The result points into the tree and lasts only as long as that
// node does.
const Value* Value::find(std::string_view dotted_path) const {
  const Value* node = this;
  while (!dotted_path.empty()) {
    const std::size_t dot = dotted_path.find('.');
    const std::string key(dotted_path.substr(0, dot));
    const Map* m = node->map();
    if (!m) return nullptr;
    auto it = m->find(key);
    if (it == m->end()) return nullptr;
    node = &it->second;
    dotted_path = dot == std::string_view::npos ? std::string_view() : dotted_path.substr(dot + 1);
  }
  return node;
}

std::string Value::describe() const {
  struct Visitor {
    std::string operator()(const Null&) const { return "none"; }
    std::string operator()(bool b) const { return std::string("boolean `") + (b ? "true" : "false") + "`"; }
    std::string operator()(const Integer& i) const {
      return i.negative ? "signed int `-" + std::to_string(i.magnitude) + "`"
                        : "unsigned int `" + std::to_string(i.magnitude) + "`";
    }
    std::string operator()(double d) const {
      char buf[64];
      // "%g" keeps six significant digits, so 0.1234567 is shown as 0.123457.
      std::snprintf(buf, sizeof buf, "%g", d);
      return std::string("float `") + buf + "`";
    }
    std::string operator()(const std::string& s) const {
      std::string out = "string \"";
      for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      return out + "\"";
    }
    std::string operator()(const Map&) const { return "map"; }
    std::string operator()(const Array&) const { return "sequence"; }
  };
  return std::visit(Visitor{}, data);
}

std::string Value::kind_name() const {
  struct Visitor {
    std::string operator()(const Null&) const { return "none"; }
    std::string operator()(bool) const { return "boolean"; }
    std::string operator()(const Integer& i) const { return i.negative ? "signed int" : "unsigned int"; }
    std::string operator()(double) const { return "float"; }
    std::string operator()(const std::string&) const { return "string"; }
    std::string operator()(const Map&) const { return "map"; }
    std::string operator()(const Array&) const { return "sequence"; }
  };
  return std::visit(Visitor{}, data);
}

ReadError ReadError::invalid_type(const Value& found, std::string expected) {
  ReadError e = of_kind(Kind::InvalidType);
  e.found = found.describe();
  e.expected = std::move(expected);
  // The origin stays None even though the found node has its own, so the first under() call with a
  // known layer decides it.
  e.origin = Origin::None;
  return e;
}

ReadError ReadError::invalid_value(std::string found, std::string expected) {
  ReadError e = of_kind(Kind::InvalidValue);
  e.found = std::move(found);
  e.expected = std::move(expected);
  return e;
}

ReadError ReadError::missing_field(std::string name) {
  ReadError e = of_kind(Kind::MissingField);
  // The message field carries the bare field name here; render() puts the wording around it.
  e.message = std::move(name);
  return e;
}

ReadError ReadError::invalid_length(std::size_t n, std::string expected) {
  ReadError e = of_kind(Kind::InvalidLength);
  e.length = n;
  e.expected = std::move(expected);
  return e;
}

ReadError& ReadError::under(std::string key, Origin o) {
  // Errors travel from the inside out, so each key goes in front: under("url", ...) and then
  // under("nats", ...) give the path nats, url. The innermost known origin wins, because later
  // calls don't replace it.
  path.insert(path.begin(), std::move(key));
  if (origin == Origin::None) origin = o;
  return *this;
}

std::string debug_quoted(std::string_view text) { return protobuf_messages::debug_quoted(text); }

std::string origin_name(Origin origin) {
  switch (origin) {
    case Origin::Cli:
      return "src/korvaprobe/cli.cpp korvaprobe::cli::Cli";
    case Origin::File:
      return "YAML source string";
    case Origin::Env:
      return "`KORVAPROBE__` environment variable(s)";
    case Origin::Defaults:
      return "src/korvaprobe/config.cpp korvaprobe::config::Config";
    case Origin::None:
      break;
  }
  return "";
}

std::string ReadError::render() const {
  std::string out;
  switch (kind) {
    case Kind::Message:
      out = message;
      break;
    case Kind::InvalidType:
      out = "invalid type: found " + found + ", expected " + expected;
      break;
    case Kind::InvalidValue:
      out = "invalid value: found " + found + ", expected " + expected;
      break;
    case Kind::InvalidLength:
      out = "invalid length " + std::to_string(length) + ", expected " + expected;
      break;
    case Kind::MissingField:
      out = "missing field `" + message + "`";
      break;
    case Kind::UnknownVariant:
      out = "unknown variant: found `" + message + "`, expected " + expected;
      break;
  }
  if (!path.empty()) {
    std::string joined;
    for (const std::string& k : path) {
      if (!joined.empty()) joined += ".";
      // Environment keys are shown in upper case and without the "default." prefix: the path nats,
      // url reads "NATS.URL" for that layer and "default.nats.url" for the others, including an
      // unknown origin.
      if (origin == Origin::Env) {
        for (char c : k) joined += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      } else {
        joined += k;
      }
    }
    out += " for key \"" + (origin == Origin::Env ? joined : "default." + joined) + "\"";
  }
  if (origin != Origin::None) out += " in " + origin_name(origin);
  return out;
}

// With higher {a: {x: 1}} and lower {a: {x: 2, y: 3}, b: 4} the result is {a: {x: 1, y: 3}, b: 4}.
// Layers must therefore be joined from the highest down.
void join_under(Value& higher, const Value& lower) {
  Map* h = higher.map();
  const Map* l = lower.map();
  // Sequences are not appended to each other, and a null in the higher layer also hides the lower
  // value.
  if (!h || !l) return;
  for (const auto& [key, value] : *l) {
    auto it = h->find(key);
    if (it == h->end()) {
      h->emplace(key, value);
    } else {
      join_under(it->second, value);
    }
  }
}

}  // namespace korva::korvaprobe::config
