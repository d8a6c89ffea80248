/*
 * Turns the YAML text of a SensorDataMessage into the protobuf message in two passes. Parser pulls
 * libyaml events and builds a Document, a flat node list in which parents hold child indices and
 * an alias repeats an index. Reader then walks that list from the root, checks the kind of each
 * node it uses and copies text into the message, charging each copy to one byte allowance. The
 * parser must finish first, because Reader only borrows the Document. Both passes stop at their
 * first error, and no partial message is returned.
 */
#include "protobuf_messages/sensor_data_yaml.h"

#include <yaml.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/yaml_expansion.h"

namespace korva::protobuf_messages {
namespace {

// Counts open sequences and mappings together: 128 nested collections are accepted, and opening a
// 129th fails.
constexpr std::size_t kMaxDepth = 128;

struct Node {
  enum class Kind : std::uint8_t { Scalar, Sequence, Mapping };
  Kind kind = Kind::Scalar;
  std::string text;  // scalars
  // False for quoted and block scalars. This is what tells an omitted value from an explicit ""
  // and a channel number 1 from the text "1".
  bool plain = false;
  // Indices into Document::nodes rather than pointers, so they stay valid while that vector grows.
  std::vector<std::size_t> children;  // mappings: key, value, key, value, ...
};

// The parsed document as a flat list of nodes. An alias is a reference to the anchored node's index, so its
// content exists once however often it is referred to.
struct Document {
  std::vector<Node> nodes;
  std::optional<std::size_t> root;
};

class Parser {
 public:
  // libyaml reads from the caller's buffer without copying it, so `text` must stay alive until
  // run() has returned.
  explicit Parser(std::string_view text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~Parser() { yaml_parser_delete(&parser_); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Gives the document away by move, so a Parser is good for one call. A text with no document at
  // all reaches the stream end with no root set.
  Result<Document, YamlError> run() {
    int documents = 0;
    for (;;) {
      yaml_event_t event;
      if (!yaml_parser_parse(&parser_, &event)) return Err(syntax_error());
      // Frees the event on every way out of this iteration, returns included. Whatever must
      // outlive the iteration, such as scalar text and anchor names, is therefore copied into
      // strings.
      std::unique_ptr<yaml_event_t, decltype(&yaml_event_delete)> guard(&event, &yaml_event_delete);
      switch (event.type) {
        case YAML_STREAM_END_EVENT:
          return std::move(doc_);
        case YAML_DOCUMENT_START_EVENT:
          if (++documents > 1) {
            return Err(
                YamlError{"deserializing from YAML containing more than one document is not supported"});
          }
          break;
        case YAML_SCALAR_EVENT: {
          Node n;
          n.text.assign(reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length);
          n.plain = event.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
          auto added = add(std::move(n), event.data.scalar.anchor);
          if (!added) return Err(added.error());
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          // Checked before the push, so open_ never holds more than kMaxDepth entries.
          if (open_.size() >= kMaxDepth) return Err(YamlError{"recursion limit exceeded"});
          Node n;
          n.kind = event.type == YAML_MAPPING_START_EVENT ? Node::Kind::Mapping : Node::Kind::Sequence;
          const unsigned char* anchor = event.type == YAML_MAPPING_START_EVENT
                                            ? event.data.mapping_start.anchor
                                            : event.data.sequence_start.anchor;
          // The anchor is withheld from add() and kept in open_ instead; the matching end event
          // registers it.
          auto added = add(std::move(n), nullptr);
          if (!added) return Err(added.error());
          open_.push_back(
              {*added, anchor ? std::string(reinterpret_cast<const char*>(anchor)) : std::string()});
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: {
          // The anchor becomes known once its node is complete, so a node cannot refer to itself.
          if (!open_.back().anchor.empty()) anchors_[open_.back().anchor] = open_.back().index;
          open_.pop_back();
          break;
        }
        case YAML_ALIAS_EVENT: {
          auto it = anchors_.find(reinterpret_cast<const char*>(event.data.alias.anchor));
          // Also the result for an alias inside the collection that carries its anchor, unless an
          // earlier node used the same name.
          if (it == anchors_.end()) return Err(YamlError{"unknown anchor"});
          // Adds only another reference to the existing node, which may so be a child of several
          // parents.
          attach(it->second);
          break;
        }
        default:
          break;
      }
    }
  }

 private:
  struct Open {
    std::size_t index;
    std::string anchor;
  };

  // Appends the node, then links it to its parent. Reusing an anchor name redirects later aliases
  // only; earlier ones already hold their index.
  Result<std::size_t, YamlError> add(Node n, const unsigned char* anchor) {
    doc_.nodes.push_back(std::move(n));
    const std::size_t index = doc_.nodes.size() - 1;
    if (anchor != nullptr) anchors_[reinterpret_cast<const char*>(anchor)] = index;
    attach(index);
    return index;
  }

  // Must run in event order: a mapping's children alternate key and value only because libyaml
  // reports them that way, with an empty plain scalar for an omitted value.
  void attach(std::size_t index) {
    if (open_.empty()) {
      doc_.root = index;
    } else {
      doc_.nodes[open_.back().index].children.push_back(index);
    }
  }

  YamlError syntax_error() const {
    std::string message = parser_.problem ? parser_.problem : "invalid YAML";
    if (parser_.context) message = std::string(parser_.context) + ", " + message;
    message += " at line " + std::to_string(parser_.problem_mark.line + 1) + " column " +
               std::to_string(parser_.problem_mark.column + 1);
    return YamlError{message};
  }

  yaml_parser_t parser_{};
  Document doc_;
  // The collections whose end event is still to come, innermost last; the size is the current
  // depth.
  std::vector<Open> open_;
  std::unordered_map<std::string, std::size_t> anchors_;
};

// Scalars are not resolved to numbers, booleans or null, so each of them is named "string".
const char* kind_name(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Scalar:
      return "string";
    case Node::Kind::Sequence:
      return "sequence";
    case Node::Kind::Mapping:
      return "map";
  }
  return "value";
}

YamlError invalid_type(const Node& n, std::string_view expected) {
  // The found value's text is not repeated: it may be a secret.
  return YamlError{"invalid type: " + std::string(kind_name(n)) + ", expected " + std::string(expected)};
}

bool is_empty_plain(const Node& n) { return n.kind == Node::Kind::Scalar && n.plain && n.text.empty(); }

// A signed 32-bit integer in decimal, or with the prefixes 0x, 0o, 0b; an optional sign before either.
std::optional<std::int32_t> parse_channel_number(const Node& n) {
  if (n.kind != Node::Kind::Scalar || !n.plain) return std::nullopt;
  std::string_view s = n.text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A bare "0x" is too short to count as a prefix; it stays decimal and fails at the x. A leading
  // zero alone changes nothing: 010 is ten.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0 || digit >= base) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    // Checking after each digit keeps `value` far from 64-bit overflow. The bound is the magnitude
    // of the lowest 32-bit integer, so -2147483648 passes here and +2147483648 is refused below.
    if (value > 2147483648ULL) return std::nullopt;
  }
  if (!negative && value > 2147483647ULL) return std::nullopt;
  // Negated in 64 bits because 2147483648 does not fit a signed 32-bit integer. For example, -0x10
  // has the magnitude 16 and gives -16.
  return negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(value))
                  : static_cast<std::int32_t>(value);
}

class Reader {
 public:
  // Keeps a reference to `doc`, which must outlive the Reader.
  Reader(const Document& doc, std::size_t text_bytes) : doc_(doc), expansion_(text_bytes) {}

  Result<::zephon::SensorDataMessage, YamlError> message() {
    ::zephon::SensorDataMessage out;
    if (!doc_.root || is_empty_plain(node(*doc_.root))) return out;
    const Node& top = node(*doc_.root);
    if (top.kind != Node::Kind::Mapping) return Err(invalid_type(top, "struct SensorDataMessage"));
    std::vector<std::string> seen;
    for (std::size_t i = 0; i + 1 < top.children.size(); i += 2) {
      const Node& key = node(top.children[i]);
      const Node& value = node(top.children[i + 1]);
      if (key.kind != Node::Kind::Scalar) return Err(invalid_type(key, "a field name"));
      const std::string& name = key.text;
      // Unknown names leave before the duplicate check, so they may repeat, and their values cost
      // none of the allowance.
      if (name != "settings" && name != "persistent" && name != "channels" && name != "passwords" &&
          name != "name") {
        continue;
      }
      for (const std::string& s : seen) {
        if (s == name) return Err(YamlError{"duplicate field `" + name + "`"});
      }
      seen.push_back(name);
      auto done = field(name, value, out);
      if (!done) return Err(done.error());
    }
    return out;
  }

 private:
  const Node& node(std::size_t i) const { return doc_.nodes[i]; }

  Result<void, YamlError> field(const std::string& name, const Node& value,
                                ::zephon::SensorDataMessage& out) {
    if (name == "name") {
      if (value.kind != Node::Kind::Scalar) return Err(invalid_type(value, "a string"));
      if (auto spent = spend(value.text.size()); !spent) return spent;
      out.set_name(value.text);
      return {};
    }
    if (name == "channels") return channels(value, *out.mutable_channels());
    // Whatever is not matched earlier lands in passwords, so a name added to the list in message()
    // needs its own branch here.
    auto* map = name == "settings"     ? out.mutable_settings()
                : name == "persistent" ? out.mutable_persistent()
                                       : out.mutable_passwords();
    return text_map(value, *map);
  }

  // A mapping, or an empty plain value for an empty map; anything else (a null written ~ or null included)
  // fails.
  Result<const Node*, YamlError> mapping(const Node& value) const {
    if (is_empty_plain(value)) return static_cast<const Node*>(nullptr);
    if (value.kind != Node::Kind::Mapping) return Err(invalid_type(value, "a map"));
    return &value;
  }

  Result<void, YamlError> text_map(const Node& value, google::protobuf::Map<std::string, std::string>& out) {
    auto m = mapping(value);
    if (!m) return Err(m.error());
    if (*m == nullptr) return {};
    const Node& map = **m;
    for (std::size_t i = 0; i + 1 < map.children.size(); i += 2) {
      const Node& k = node(map.children[i]);
      const Node& v = node(map.children[i + 1]);
      if (k.kind != Node::Kind::Scalar) return Err(invalid_type(k, "a string"));
      if (v.kind != Node::Kind::Scalar) return Err(invalid_type(v, "a string"));
      // Charged before the copy, and for each entry, even one whose key repeats and replaces the
      // earlier value.
      if (auto spent = spend(k.text.size() + v.text.size()); !spent) return spent;
      out[k.text] = v.text;
    }
    return {};
  }

  Result<void, YamlError> channels(const Node& value, google::protobuf::Map<std::int32_t, std::string>& out) {
    auto m = mapping(value);
    if (!m) return Err(m.error());
    if (*m == nullptr) return {};
    const Node& map = **m;
    for (std::size_t i = 0; i + 1 < map.children.size(); i += 2) {
      const Node& k = node(map.children[i]);
      const Node& v = node(map.children[i + 1]);
      auto number = parse_channel_number(k);
      if (!number) return Err(invalid_type(k, "i32"));
      if (v.kind != Node::Kind::Scalar) return Err(invalid_type(v, "a string"));
      // Only the value is charged, since the key is stored as an integer. Keys are compared as
      // numbers: 16 and 0x10 are one channel, and the later text stays.
      if (auto spent = spend(v.text.size()); !spent) return spent;
      out[*number] = v.text;
    }
    return {};
  }

  // Every copy into the message counts: an alias is a reference in the document, but a copy here.
  Result<void, YamlError> spend(std::size_t bytes) {
    if (expansion_.take(bytes)) return {};
    return Err(YamlError{"the document expands to more than " + std::to_string(expansion_.limit()) +
                         " bytes of text (aliases included)"});
  }

  const Document& doc_;
  // Shared by all fields of the message: a 10-byte scalar used as a value three times through
  // aliases takes 30 bytes.
  base::YamlExpansion expansion_;
};

}  // namespace

// `doc` lives until the return expression is complete, so the temporary Reader's reference holds
// while the message is built.
Result<::zephon::SensorDataMessage, YamlError> parse_sensor_data_message(std::string_view text) {
  Parser parser(text);
  auto doc = parser.run();
  if (!doc) return Err(doc.error());
  return Reader(*doc, text.size()).message();
}

}  // namespace korva::protobuf_messages
