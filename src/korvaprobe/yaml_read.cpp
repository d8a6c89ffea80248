/*
 * Turns libyaml's event stream into a value tree, using an explicit stack instead of recursion. An
 * opened sequence or mapping becomes a frame; scalars and aliases go into the top frame, and a
 * collection moves into its parent when its end event arrives. A node placed while no frame is
 * open becomes the root. Node and text budgets run through the whole read, and an alias is charged
 * for the stored tree before that tree is copied. Plain scalars are typed by trying null,
 * booleans, integers and floats in turn, with text as the fallback. A second, smaller reader
 * accepts one lone scalar and returns its characters untyped.
 */
#include "korvaprobe/yaml_read.h"

#include <yaml.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "base/yaml_expansion.h"

namespace korva::korvaprobe::config {
namespace {

// Owns the libyaml parser for one text. libyaml keeps a pointer to the input rather than a copy,
// so the text must outlive this object.
struct Parser {
  yaml_parser_t parser;
  explicit Parser(std::string_view text) {
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~Parser() { yaml_parser_delete(&parser); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  std::string error() const {
    std::string out = parser.problem ? parser.problem : "unknown YAML error";
    // libyaml counts lines and columns from zero; the message counts from one.
    out += " at line " + std::to_string(parser.problem_mark.line + 1) + " column " +
           std::to_string(parser.problem_mark.column + 1);
    if (parser.context) {
      out += ", " + std::string(parser.context) + " at line " + std::to_string(parser.context_mark.line + 1) +
             " column " + std::to_string(parser.context_mark.column + 1);
    }
    return out;
  }
};

// Owns one libyaml event. `valid` is set only after a successful parse, so the destructor releases
// only events that were filled in. Pointers into the event die with it, at the end of each loop
// pass.
struct Event {
  yaml_event_t event{};
  bool valid = false;
  ~Event() {
    if (valid) yaml_event_delete(&event);
  }
};

std::string mark_text(const yaml_mark_t& m) {
  return " at line " + std::to_string(m.line + 1) + " column " + std::to_string(m.column + 1);
}

// The nodes of a tree and the bytes of text it holds, map keys included: what one alias of it adds.
struct TreeSize {
  std::size_t nodes = 0;
  std::size_t bytes = 0;
};

// For the mapping `{a: bc}` this gives 2 nodes (the map and its value; keys are not nodes) and 3
// bytes (1 for the key, 2 for the text). Numbers, booleans and nulls count as a node with no
// bytes.
TreeSize measure(const Value& v) {
  TreeSize size{1, v.text() ? v.text()->size() : 0};
  auto add = [&](const Value& child, std::size_t key_bytes) {
    const TreeSize c = measure(child);
    size.nodes += c.nodes;
    size.bytes += key_bytes + c.bytes;
  };
  if (const Map* m = v.map()) {
    for (const auto& [k, child] : *m) add(child, k.size());
  } else if (const Array* a = v.array()) {
    for (const Value& child : *a) add(child, 0);
  }
  return size;
}

// False for an empty range, so that a lone sign or an empty text never passes as a number.
bool all_of(std::string_view s, std::size_t from, bool (*pred)(char)) {
  if (from >= s.size()) return false;
  for (std::size_t i = from; i < s.size(); ++i) {
    if (!pred(s[i])) return false;
  }
  return true;
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_oct(char c) { return c >= '0' && c <= '7'; }

// Gives nothing when the text does not have the form of an integer, which lets the caller try
// other types. Leading zeros do not mean octal: `010` is ten, `0o10` is eight.
std::optional<Value> parse_integer(std::string_view t, Origin origin) {
  bool negative = false;
  std::string_view digits = t;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  // At least one character must follow the prefix. A bare `0x` falls through to the decimal test,
  // fails on the `x` and ends up as text.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'o')) {
    base = digits[1] == 'x' ? 16 : 8;
    if (!all_of(digits, 2, base == 16 ? is_hex : is_oct)) return std::nullopt;
    digits.remove_prefix(2);
  } else if (!all_of(digits, 0, is_dec)) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (char c : digits) {
    // Setting bit 0x20 folds upper case to lower, so `F` and `f` both give 15. The digits were
    // checked above, so no other characters arrive here.
    const unsigned d =
        is_dec(c) ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With
    // 1844674407370955161 read so far, a last digit 5 still fits (it gives UINT64_MAX), while a 6
    // lowers the limit to ...160 and takes the floating-point path.
    if (value > (UINT64_MAX - d) / static_cast<unsigned>(base)) {
      // Too large for an integer: YAML readers take it as a floating-point number.
      return Value(std::strtod(std::string(t).c_str(), nullptr), origin);
    }
    value = value * static_cast<unsigned>(base) + d;
  }
  // The magnitude may reach 2^63, one more than INT64_MAX, because that is the size of INT64_MIN.
  // Anything further below zero becomes a double.
  if (negative && value > static_cast<std::uint64_t>(INT64_MAX) + 1)
    return Value(-static_cast<double>(value), origin);
  // `-0` is stored without the sign, so zero has one representation.
  return Value(Integer{negative && value != 0, value}, origin);
}

// Checks the whole shape by hand before calling strtod, which on its own would also accept forms
// such as `inf`, `nan` or hexadecimal, and would stop quietly at trailing characters.
std::optional<double> parse_float(std::string_view t) {
  if (t == ".inf" || t == ".Inf" || t == ".INF" || t == "+.inf" || t == "+.Inf" || t == "+.INF")
    return HUGE_VAL;
  if (t == "-.inf" || t == "-.Inf" || t == "-.INF") return -HUGE_VAL;
  if (t == ".nan" || t == ".NaN" || t == ".NAN") return NAN;
  // [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < t.size() && is_dec(t[i])) ++i, ++int_digits;
  bool dot = false;
  if (i < t.size() && t[i] == '.') {
    dot = true;
    ++i;
    while (i < t.size() && is_dec(t[i])) ++i, ++frac_digits;
  }
  // Digits on one side of the dot are enough: `1.` and `.5` are numbers, a lone `.` is text.
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  bool exponent = false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < t.size() && is_dec(t[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
    exponent = true;
  }
  // All characters must be used up, so `1.2.3` stays text. A number with neither dot nor exponent
  // is left to parse_integer.
  if (i != t.size() || (!dot && !exponent)) return std::nullopt;
  return std::strtod(std::string(t).c_str(), nullptr);
}

// A collection that is still open. For a mapping, `pending_key` holds the key whose value has not
// arrived yet; for a sequence it stays empty.
struct Frame {
  Value node;
  std::string anchor;
  std::optional<std::string> pending_key;
};

// The size is measured once, when the anchor is stored, so that an alias can be charged without
// walking the tree again.
struct Anchored {
  std::shared_ptr<const Value> value;
  TreeSize size;
};

// Good for a single run: the parser is consumed and the root is moved out at the end.
class TreeReader {
 public:
  TreeReader(std::string_view text, Origin origin)
      : parser_(text), origin_(origin), expansion_(text.size()) {}

  Result<Value, std::string> run() {
    bool seen_document = false;
    while (true) {
      Event ev;
      if (!yaml_parser_parse(&parser_.parser, &ev.event)) return Err(parser_.error());
      ev.valid = true;
      const yaml_event_t& e = ev.event;
      switch (e.type) {
        case YAML_STREAM_END_EVENT:
          // An empty text, one with only comments, and a lone `~` all count as an empty map.
          if (!root_ || root_->is_null()) return Value(Map{}, origin_);
          if (!root_->map())
            return Err("invalid type: found " + root_->describe() + ", expected a map at the top level");
          return std::move(*root_);
        case YAML_DOCUMENT_START_EVENT:
          if (seen_document) {
            return Err(
                std::string("deserializing from YAML containing more than one document is not supported"));
          }
          seen_document = true;
          break;
        case YAML_SCALAR_EVENT: {
          const auto& s = e.data.scalar;
          std::string_view raw(reinterpret_cast<const char*>(s.value), s.length);
          std::string tag = s.tag ? reinterpret_cast<const char*>(s.tag) : "";
          // Charged for keys as well as values, and before the characters are copied. `raw` points
          // into the event, so whatever is kept from it must be copied within this pass.
          if (auto err = spend_text(raw.size(), e.start_mark)) return Err(*err);
          Value v = scalar(raw, tag, s.style == YAML_PLAIN_SCALAR_STYLE);
          // Keys use the characters as written, not the typed value: `1` and `"1"` are the same
          // key and clash as duplicates.
          if (auto err = add(std::move(v), raw, anchor_of(s.anchor), e.start_mark)) return Err(*err);
          break;
        }
        case YAML_ALIAS_EVENT: {
          const std::string name = reinterpret_cast<const char*>(e.data.alias.anchor);
          auto it = anchors_.find(name);
          // A collection's anchor is stored only when the collection closes. An alias to the
          // collection it stands in therefore finds no such anchor, and no cycle can form.
          if (it == anchors_.end()) return Err("unknown anchor `" + name + "`" + mark_text(e.start_mark));
          if (auto err = budget(it->second.size.nodes, e.start_mark)) return Err(*err);
          if (auto err = spend_text(it->second.size.bytes, e.start_mark)) return Err(*err);
          const Value& v = *it->second.value;
          const std::string key_text = v.text() ? *v.text() : std::string();
          if (auto err = add(Value(v), key_text, "", e.start_mark)) return Err(*err);
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          if (in_key_position()) return Err("mapping keys must be scalars" + mark_text(e.start_mark));
          // Counts the collections already open: the 64th may open, the 65th is refused.
          if (stack_.size() >= kMaxYamlDepth) {
            return Err("the document is nested more than " + std::to_string(kMaxYamlDepth) + " levels deep" +
                       mark_text(e.start_mark));
          }
          if (auto err = budget(1, e.start_mark)) return Err(*err);
          const bool is_map = e.type == YAML_MAPPING_START_EVENT;
          const yaml_char_t* anchor = is_map ? e.data.mapping_start.anchor : e.data.sequence_start.anchor;
          stack_.push_back(
              Frame{is_map ? Value(Map{}, origin_) : Value(Array{}, origin_), anchor_of(anchor), {}});
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: {
          // The frame must leave the stack before it is placed, because place() puts the node into
          // whatever is then on top, which is its parent.
          Frame f = std::move(stack_.back());
          stack_.pop_back();
          if (auto err = place(std::move(f.node), f.anchor, e.start_mark)) return Err(*err);
          break;
        }
        default:
          break;
      }
    }
  }

 private:
  static std::string anchor_of(const yaml_char_t* a) { return a ? reinterpret_cast<const char*>(a) : ""; }

  // Keys and values arrive from libyaml as alternating events, so a map on top without a pending
  // key means that the next node is a key. At the top level and inside a sequence this is false.
  bool in_key_position() const {
    return !stack_.empty() && stack_.back().node.map() && !stack_.back().pending_key;
  }

  std::optional<std::string> budget(std::size_t nodes, const yaml_mark_t& mark) {
    nodes_ += nodes;
    if (nodes_ > kMaxYamlNodes) {
      return "the document expands to more than " + std::to_string(kMaxYamlNodes) +
             " nodes (aliases included)" + mark_text(mark);
    }
    return std::nullopt;
  }

  // The node cap does not bound bytes: one anchored megabyte aliased a thousand times is a gigabyte.
  std::optional<std::string> spend_text(std::size_t bytes, const yaml_mark_t& mark) {
    if (expansion_.take(bytes)) return std::nullopt;
    return "the document expands to more than " + std::to_string(expansion_.limit()) +
           " bytes of text (aliases included)" + mark_text(mark);
  }

  // The `!custom` tag is looked at first, so it applies to quoted scalars too and gives a map with
  // the single key `custom`. Other tags apart from the string tag have no effect: a plain `!foo 1`
  // is still the integer 1.
  Value scalar(std::string_view raw, const std::string& tag, bool plain) {
    if (tag == "!custom") {
      Map m;
      m.emplace("custom", Value(std::string(raw), origin_));
      return Value(std::move(m), origin_);
    }
    if (tag == "tag:yaml.org,2002:str" || !plain) return Value(std::string(raw), origin_);
    return resolve_plain_scalar(raw, origin_);
  }

  // A scalar or an alias: a key when the enclosing map waits for one, else a value.
  std::optional<std::string> add(Value v, std::string_view key_text, const std::string& anchor,
                                 const yaml_mark_t& mark) {
    if (in_key_position()) {
      // This also turns away a `!custom` scalar as a key, since its value is a map.
      if (!v.text() && (v.map() || v.array())) return "mapping keys must be scalars" + mark_text(mark);
      std::string key(key_text);
      // Checked here, while the position of the key is at hand. It also means that the later
      // emplace in place() cannot meet an existing key and drop a value.
      if (stack_.back().node.map()->count(key))
        return "duplicate entry with key \"" + key + "\"" + mark_text(mark);
      if (!anchor.empty()) {
        const TreeSize size{1, key.size()};
        anchors_[anchor] = Anchored{std::make_shared<Value>(std::move(v)), size};
      }
      stack_.back().pending_key = std::move(key);
      return std::nullopt;
    }
    // Sequences and mappings were charged when they opened, and aliased ones at the alias, so they
    // are not charged again here.
    if (!v.map() && !v.array()) {
      if (auto err = budget(1, mark)) return err;
    }
    return place(std::move(v), anchor, mark);
  }

  std::optional<std::string> place(Value v, const std::string& anchor, const yaml_mark_t&) {
    if (!anchor.empty()) {
      const TreeSize size = measure(v);
      // Stores a copy, made before `v` is moved into the tree. An anchor name used again replaces
      // the earlier one for the aliases that follow.
      anchors_[anchor] = Anchored{std::make_shared<Value>(v), size};
    }
    if (stack_.empty()) {
      root_ = std::move(v);
      return std::nullopt;
    }
    Frame& top = stack_.back();
    if (Map* m = top.node.map()) {
      m->emplace(std::move(*top.pending_key), std::move(v));
      // Moving out of the optional leaves it engaged, so without the reset the next key would be
      // taken for a value.
      top.pending_key.reset();
    } else {
      top.node.array()->push_back(std::move(v));
    }
    return std::nullopt;
  }

  Parser parser_;
  Origin origin_;
  std::vector<Frame> stack_;
  std::optional<Value> root_;
  std::map<std::string, Anchored> anchors_;
  std::size_t nodes_ = 0;
  base::YamlExpansion expansion_;
};

}  // namespace

// Integers are tried before floats, so `12` stays an integer while `12.0` and `1e3` become
// doubles. Only the listed spellings count: `yes`, `on` and `tRUE` are text.
Value resolve_plain_scalar(std::string_view t, Origin origin) {
  if (t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL") return Value(Null{}, origin);
  if (t == "true" || t == "True" || t == "TRUE") return Value(true, origin);
  if (t == "false" || t == "False" || t == "FALSE") return Value(false, origin);
  if (auto i = parse_integer(t, origin)) return *i;
  if (auto f = parse_float(t)) return Value(*f, origin);
  return Value(std::string(t), origin);
}

Result<Value, std::string> read_yaml(std::string_view text, Origin origin) {
  TreeReader reader(text, origin);
  return reader.run();
}

Result<std::string, std::string> read_yaml_scalar(std::string_view text) {
  Parser p(text);
  std::optional<std::string> scalar;
  int depth = 0;
  bool other = false;
  int documents = 0;
  while (true) {
    Event ev;
    if (!yaml_parser_parse(&p.parser, &ev.event)) return Err(p.error());
    ev.valid = true;
    const yaml_event_t& e = ev.event;
    if (e.type == YAML_STREAM_END_EVENT) break;
    if (e.type == YAML_DOCUMENT_START_EVENT) ++documents;
    if (e.type == YAML_SCALAR_EVENT && depth == 0 && !scalar) {
      scalar = std::string(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
    } else if (e.type == YAML_SCALAR_EVENT || e.type == YAML_ALIAS_EVENT ||
               e.type == YAML_SEQUENCE_START_EVENT || e.type == YAML_MAPPING_START_EVENT) {
      // Also set for a second scalar and for anything inside a collection, so `[a]` is refused
      // even though it holds just one scalar.
      other = true;
      // No single scalar lies this deep, and libyaml's scanner slows with every open level.
      if ((e.type == YAML_SEQUENCE_START_EVENT || e.type == YAML_MAPPING_START_EVENT) &&
          ++depth > static_cast<int>(kMaxYamlDepth)) {
        // Leaves the loop, not just the test; `other` is already set, so the check below returns
        // the error.
        break;
      }
    } else if (e.type == YAML_SEQUENCE_END_EVENT || e.type == YAML_MAPPING_END_EVENT) {
      --depth;
    }
  }
  // The document count refuses an empty text, which has none, and a stream of several.
  if (!scalar || other || documents != 1) return Err(std::string("expected a single YAML scalar"));
  return *scalar;
}

}  // namespace korva::korvaprobe::config
