#include "protobuf_messages/wire_check.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/utf8.h"
#include "momo.pb.h"
#include "protobuf_messages/wire_format.h"
#include "zephon.pb.h"

namespace korva::protobuf_messages {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// What a known field accepts on the wire.
enum class Shape : std::uint8_t {
  Varint,
  Fixed64,
  Fixed32,
  Text,
  Bytes,
  Message,
  PackedVarint,
  PackedFixed64,
  PackedFixed32
};

struct Rule {
  std::uint32_t tag = 0;
  Shape shape = Shape::Varint;
  // Rules that count elements: this field's elements count, as number `element_index`.
  bool element = false;
  std::uint8_t element_index = 0;
  const WireRules* nested = nullptr;  // for Shape::Message (map entries included)
  const std::string* message_name = nullptr;
  const std::string* field_name = nullptr;  // the oneof's name for a oneof member
  const FieldDescriptor* descriptor = nullptr;
};

// A field as the quick pass finds it by tag: whether the message defines it, its shape and its rule.
struct Slot {
  bool known = false;
  Shape shape = Shape::Varint;
  bool element = false;
  std::uint8_t element_index = 0;
  std::uint16_t rule = 0;
  const WireRules* nested = nullptr;  // for Shape::Message
};

// What the quick pass does after a key: the kind of its field combined with the key's wire type.
enum class Action : std::uint8_t {
  Refuse,  // a wire type the field does not take, tag 0, wire types 6 and 7, a lone end group key
  Varint,
  Fixed64,
  Fixed32,
  Delimited,
  Message,
  Element,  // a message whose elements count
  VarintRun,
  Fixed64Run,
  Fixed32Run,
  Unknown,  // a field the message does not define; the step's `rule` holds the wire type
};

Action action_of(const Slot& slot, std::uint32_t wire) {
  const auto is = [&](WireType type) { return wire == static_cast<std::uint32_t>(type); };
  if (!slot.known) return wire > 5 || is(WireType::EndGroup) ? Action::Refuse : Action::Unknown;
  switch (slot.shape) {
    case Shape::Varint:
      return is(WireType::Varint) ? Action::Varint : Action::Refuse;
    case Shape::Fixed64:
      return is(WireType::SixtyFourBit) ? Action::Fixed64 : Action::Refuse;
    case Shape::Fixed32:
      return is(WireType::ThirtyTwoBit) ? Action::Fixed32 : Action::Refuse;
    case Shape::Text:  // the parse that follows checks the UTF-8
    case Shape::Bytes:
      return is(WireType::LengthDelimited) ? Action::Delimited : Action::Refuse;
    case Shape::Message:
      if (!is(WireType::LengthDelimited)) return Action::Refuse;
      return slot.element ? Action::Element : Action::Message;
    case Shape::PackedVarint:
      return is(WireType::Varint)            ? Action::Varint
             : is(WireType::LengthDelimited) ? Action::VarintRun
                                             : Action::Refuse;
    case Shape::PackedFixed64:
      return is(WireType::SixtyFourBit)      ? Action::Fixed64
             : is(WireType::LengthDelimited) ? Action::Fixed64Run
                                             : Action::Refuse;
    case Shape::PackedFixed32:
      return is(WireType::ThirtyTwoBit)      ? Action::Fixed32
             : is(WireType::LengthDelimited) ? Action::Fixed32Run
                                             : Action::Refuse;
  }
  return Action::Refuse;
}

}  // namespace

struct WireRules {
  // Tags below this have a slot in `direct`; the few above are looked up in `rules`.
  static constexpr std::uint32_t kDirect = 128;
  std::vector<Rule> rules;  // ascending tag
  std::array<Slot, kDirect> direct{};
  // The quick pass's action for each key of one byte.
  std::array<Action, 128> by_key{};
  bool is_map_entry = false;
  const google::protobuf::Message* default_instance = nullptr;
  const google::protobuf::Reflection* reflection = nullptr;
  // The same rules, but counting elements (see ElementCounts); nothing when the type has none to count.
  const WireRules* counting = nullptr;

  // Of the rules that count, at the root: what each count is for.
  struct Target {
    const FieldDescriptor* owner;
    const google::protobuf::Message* owner_default;
    std::ptrdiff_t offset;
  };
  std::array<Target, ElementCounts::kMax> targets{};
  int target_count = 0;

  const Rule* find(std::uint32_t tag) const {
    if (tag < kDirect) return direct[tag].known ? &rules[direct[tag].rule] : nullptr;
    auto it = std::lower_bound(rules.begin(), rules.end(), tag,
                               [](const Rule& r, std::uint32_t t) { return r.tag < t; });
    return it != rules.end() && it->tag == tag ? &*it : nullptr;
  }
};

namespace {

bool is_element(const Rule& r) {
  return r.shape == Shape::Message && r.descriptor->is_repeated() && !r.descriptor->is_map();
}

// Where the elements of `f` are in a message of its type, as reflection finds them.
std::ptrdiff_t elements_offset(const google::protobuf::Message& default_instance, const FieldDescriptor* f) {
  const std::unique_ptr<google::protobuf::Message> probe(default_instance.New());
  // The one way to the repeated field itself: the reference that replaces this call has no Reserve.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const auto* elements =
      probe->GetReflection()->MutableRepeatedPtrField<google::protobuf::Message>(probe.get(), f);
#pragma GCC diagnostic pop
  return reinterpret_cast<const char*>(elements) - reinterpret_cast<const char*>(probe.get());
}

// The look-up tables of `s`, from its rules.
void index(WireRules& s) {
  s.direct = {};
  for (std::size_t i = 0; i < s.rules.size() && s.rules[i].tag < WireRules::kDirect; ++i) {
    const Rule& r = s.rules[i];
    s.direct[r.tag] = {true, r.shape, r.element, r.element_index, static_cast<std::uint16_t>(i), r.nested};
  }
  for (std::uint32_t key = 0; key < s.by_key.size(); ++key) {
    const std::uint32_t tag = key >> 3;
    const std::uint32_t wire = key & 7;
    s.by_key[key] = tag == 0 ? Action::Refuse : action_of(s.direct[tag], wire);
  }
}

Shape scalar_shape(const FieldDescriptor* f) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      return Shape::Fixed64;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      return Shape::Fixed32;
    case FieldDescriptor::TYPE_STRING:
      return Shape::Text;
    case FieldDescriptor::TYPE_BYTES:
      return Shape::Bytes;
    case FieldDescriptor::TYPE_MESSAGE:
    case FieldDescriptor::TYPE_GROUP:
      return Shape::Message;
    default:
      return Shape::Varint;
  }
}

Shape field_shape(const FieldDescriptor* f) {
  const Shape s = scalar_shape(f);
  if (!f->is_repeated()) return s;
  switch (s) {
    case Shape::Varint:
      return Shape::PackedVarint;
    case Shape::Fixed64:
      return Shape::PackedFixed64;
    case Shape::Fixed32:
      return Shape::PackedFixed32;
    default:
      return s;  // texts, bytes and messages: one occurrence per element
  }
}

class Registry {
 public:
  Registry() {
    for (const auto* file :
         {::zephon::CreateJobRequest::descriptor()->file(), ::momo::MomoMessage::descriptor()->file()}) {
      for (int i = 0; i < file->message_type_count(); ++i) add(file->message_type(i));
    }
    for (auto& [descriptor, schema] : schemas_) link(descriptor, schema);
    for (auto& [descriptor, schema] : schemas_) add_counting(schema);
  }

  const WireRules* find(const Descriptor* d) const {
    auto it = schemas_.find(d);
    return it == schemas_.end() ? nullptr : &it->second;
  }

 private:
  void add(const Descriptor* d) {
    schemas_[d];
    for (int i = 0; i < d->nested_type_count(); ++i) add(d->nested_type(i));
  }

  void link(const Descriptor* d, WireRules& s) {
    s.is_map_entry = d->map_key() != nullptr;
    s.default_instance = google::protobuf::MessageFactory::generated_factory()->GetPrototype(d);
    s.reflection = s.default_instance->GetReflection();
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      Rule r;
      r.tag = static_cast<std::uint32_t>(f->number());
      r.shape = field_shape(f);
      if (r.shape == Shape::Message) r.nested = &schemas_.at(f->message_type());
      r.message_name = &d->name();
      r.field_name = f->real_containing_oneof() ? &f->real_containing_oneof()->name() : &f->name();
      r.descriptor = f;
      s.rules.push_back(r);
    }
    std::sort(s.rules.begin(), s.rules.end(), [](const Rule& a, const Rule& b) { return a.tag < b.tag; });
    index(s);
  }

  // The counting rules of `root`'s type: its own element fields count, and its singular message fields
  // whose types have element fields lead to copies of those types' rules in which these count.
  void add_counting(WireRules& root) {
    auto counting = std::make_unique<WireRules>(root);
    counting->counting = nullptr;
    count_elements(*counting, *counting, nullptr);
    for (Rule& r : counting->rules) {
      if (r.shape != Shape::Message || r.descriptor->is_repeated()) continue;
      auto owned = std::make_unique<WireRules>(*r.nested);
      owned->counting = nullptr;
      if (!count_elements(*counting, *owned, &r)) continue;
      r.nested = owned.get();
      twins_.push_back(std::move(owned));
    }
    if (counting->target_count == 0) return;
    index(*counting);
    root.counting = counting.get();
    twins_.push_back(std::move(counting));
  }

  // Marks the element fields of `holder` (the root's, or those of the root's field `owner`) to count, while
  // the root has counts left; false when none is.
  static bool count_elements(WireRules& root, WireRules& holder, const Rule* owner) {
    bool any = false;
    for (Rule& r : holder.rules) {
      if (!is_element(r) || root.target_count == ElementCounts::kMax) continue;
      r.element = true;
      r.element_index = static_cast<std::uint8_t>(root.target_count);
      root.targets[root.target_count++] = {owner == nullptr ? nullptr : owner->descriptor,
                                           owner == nullptr ? nullptr : holder.default_instance,
                                           elements_offset(*holder.default_instance, r.descriptor)};
      any = true;
    }
    if (any) index(holder);
    return any;
  }

  std::unordered_map<const Descriptor*, WireRules> schemas_;
  std::vector<std::unique_ptr<WireRules>> twins_;
};

const Registry& registry() {
  static const Registry r;
  return r;
}

// Walks one body. Every read is checked against the end of the whole input first (its errors name the field
// read), then against the end of the body it belongs to: a field that runs past its body's length, though
// not past the input, fails with "delimited length exceeded" in the context of the enclosing field, and the
// bytes after the body are never read as part of it.
class Checker {
 public:
  Checker(const std::uint8_t* begin, const std::uint8_t* end) : p_(begin), end_(end), limit_(end) {}

  bool body(const WireRules& schema, const std::uint8_t* limit, int budget) {
    const std::uint8_t* const outer = limit_;
    limit_ = limit;
    const bool ok = fields(schema, budget);
    limit_ = outer;
    return ok;
  }

  DecodeError take_error() { return std::move(error_); }
  WireSummary summary() const { return summary_; }

 private:
  bool fields(const WireRules& schema, int budget) {
    while (p_ < limit_) {
      std::uint32_t tag = 0;
      WireType type{};
      if (!key(tag, type)) return fail_here();
      const Rule* rule = schema.find(tag);
      if (rule == nullptr) {
        summary_.has_unknown_fields = true;
        if (!skip(tag, type, budget)) return fail_here();
        continue;
      }
      if (!field(*rule, type, budget)) {
        // A read past this body's end is named by the enclosing field alone; a map entry adds no pair of
        // its own either: the map field names the failure.
        if (leave_past_body() && !schema.is_map_entry) {
          error_.context.emplace_back(*rule->message_name, *rule->field_name);
        }
        return false;
      }
    }
    return true;
  }

  // After a failed read in the current body: true unless it ran past the body's end, whose error the
  // enclosing field names; clears that mark so the enclosing levels add their context as usual.
  bool leave_past_body() {
    const bool own = !past_body_;
    past_body_ = false;
    return own;
  }

  // A key or skipped field that failed: no context pair of its own.
  bool fail_here() {
    past_body_ = false;
    return false;
  }

  bool fail_past_body() {
    past_body_ = true;
    return fail("delimited length exceeded");
  }

  // After a read that stayed within the input: whether it also stayed within the current body.
  bool within_body() { return p_ <= limit_ || fail_past_body(); }

  bool fail(std::string description) {
    error_.description = std::move(description);
    return false;
  }

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
  std::size_t remaining_in_body() const { return static_cast<std::size_t>(limit_ - p_); }

  bool varint_in_body(std::uint64_t& value) { return varint(value) && within_body(); }

  bool varint(std::uint64_t& value) {
    std::uint64_t result = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ == end_) return fail("invalid varint");
      const std::uint8_t byte = *p_++;
      result |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
      if (byte < 0x80) {
        value = result;
        return true;
      }
    }
    return fail("invalid varint");
  }

  bool key(std::uint32_t& tag, WireType& type) {
    const std::uint8_t* start = p_;
    std::uint64_t k = 0;
    if (!varint(k)) return false;
    if (k > 0xFFFFFFFFULL) return fail("invalid key value: " + std::to_string(k));
    // libprotobuf reads a key in at most five bytes; a longer, zero-padded key is refused here as well.
    if (p_ - start > 5) return fail("invalid varint");
    if (!within_body()) return false;
    const auto wire = static_cast<std::uint32_t>(k & 7);
    if (wire > 5) return fail("invalid wire type value: " + std::to_string(wire));
    tag = static_cast<std::uint32_t>(k >> 3);
    if (tag == 0) return fail("invalid tag value: 0");
    type = static_cast<WireType>(wire);
    return true;
  }

  bool length(std::uint64_t& n) {
    const std::uint8_t* start = p_;
    if (!varint(n)) return false;
    if (n > remaining()) return fail("buffer underflow");
    // As with keys: libprotobuf reads a length in at most five bytes.
    if (p_ - start > 5) return fail("invalid varint");
    if (!within_body()) return false;
    if (n > remaining_in_body()) return fail_past_body();
    return true;
  }

  bool advance(std::size_t n) {
    if (n > remaining()) return fail("buffer underflow");
    if (n > remaining_in_body()) return fail_past_body();
    p_ += n;
    return true;
  }

  bool wrong_wire_type(WireType found, WireType expected) {
    return fail("invalid wire type: " + std::string(wire_type_name(found)) + " (expected " +
                std::string(wire_type_name(expected)) + ")");
  }

  bool expect(WireType found, WireType expected) {
    return found == expected || wrong_wire_type(found, expected);
  }

  bool field(const Rule& rule, WireType type, int budget) {
    std::uint64_t n = 0;
    switch (rule.shape) {
      case Shape::Varint:
        return expect(type, WireType::Varint) && varint_in_body(n);
      case Shape::Fixed64:
        return expect(type, WireType::SixtyFourBit) && advance(8);
      case Shape::Fixed32:
        return expect(type, WireType::ThirtyTwoBit) && advance(4);
      case Shape::Bytes:
        return expect(type, WireType::LengthDelimited) && length(n) && advance(n);
      case Shape::Text:
        if (!expect(type, WireType::LengthDelimited) || !length(n)) return false;
        if (!is_utf8(std::span(p_, n))) return fail("invalid string value: data is not UTF-8 encoded");
        p_ += n;
        return true;
      case Shape::Message:
        if (!expect(type, WireType::LengthDelimited)) return false;
        if (budget <= 0) return fail("recursion limit reached");
        if (!length(n)) return false;
        return body(*rule.nested, p_ + n, budget - 1);
      case Shape::PackedVarint:
        return packed(type, WireType::Varint, [&] { return varint_in_body(n); });
      case Shape::PackedFixed64:
        return packed(type, WireType::SixtyFourBit, [&] { return advance(8); });
      case Shape::PackedFixed32:
        return packed(type, WireType::ThirtyTwoBit, [&] { return advance(4); });
    }
    return false;
  }

  // A repeated number arrives as one element with its own wire type, or as a packed run.
  template <class ReadOne>
  bool packed(WireType type, WireType element, ReadOne read_one) {
    if (type == element) return read_one();
    if (type != WireType::LengthDelimited) return wrong_wire_type(type, element);
    std::uint64_t n = 0;
    if (!length(n)) return false;
    const std::uint8_t* const outer = limit_;
    limit_ = p_ + n;
    bool ok = true;
    while (ok && p_ < limit_) ok = read_one();
    limit_ = outer;
    // An element running past the run's length is the failure of the packed field itself.
    past_body_ = false;
    return ok;
  }

  bool skip(std::uint32_t tag, WireType type, int budget) {
    std::uint64_t n = 0;
    switch (type) {
      case WireType::Varint:
        return varint_in_body(n);
      case WireType::SixtyFourBit:
        return advance(8);
      case WireType::ThirtyTwoBit:
        return advance(4);
      case WireType::LengthDelimited:
        return length(n) && advance(n);
      case WireType::EndGroup:
        return fail("unexpected end group tag");
      case WireType::StartGroup:
        break;
    }
    if (budget <= 0) return fail("recursion limit reached");
    for (;;) {
      std::uint32_t inner_tag = 0;
      WireType inner_type{};
      if (!key(inner_tag, inner_type)) return false;
      if (inner_type == WireType::EndGroup) {
        return inner_tag == tag || fail("unexpected end group tag");
      }
      if (!skip(inner_tag, inner_type, budget - 1)) return false;
    }
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  // The end of the body being read.
  const std::uint8_t* limit_;
  // The last failure was a read past the current body's end.
  bool past_body_ = false;
  DecodeError error_;
  WireSummary summary_;
};

// The quick pass: Checker's acceptance without the UTF-8 of texts and without any error. Every read is
// bounded by the end of the body it belongs to (which Checker's acceptance comes to as well: a read past
// the body fails there, past the input or not). Messages nest on an explicit stack rather than by
// recursion; only groups of unknown fields recurse, out of line. A key of one byte (tags below 16) finds
// what to do in one table look-up, longer keys through the field's slot.
namespace quick {

// Each reader takes the position of what it reads and gives the position after it, or nothing when the
// body refuses; positions stay in registers that way.
using Byte = std::uint8_t;

// At least this many bytes must be left in the input for a varint to be read a word at a time (which
// may look at bytes past the body, never past the input).
constexpr std::ptrdiff_t kWordReach = 10;

std::uint64_t load64(const Byte* p) {
  std::uint64_t word = 0;
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

// The length of the varint at `p` (at most 10 bytes), read a word at a time; 0 when it is longer.
std::ptrdiff_t varint_length_by_word(const Byte* p) {
  const std::uint64_t ends = ~load64(p) & 0x8080808080808080ULL;
  if (ends != 0) return std::countr_zero(ends) / 8 + 1;
  if (p[8] < 0x80) return 9;
  if (p[9] < 0x80) return 10;
  return 0;
}

// A varint near the end of the input, a byte at a time.
[[gnu::noinline]] const Byte* skip_varint_bytewise(const Byte* p, const Byte* limit) {
  const Byte* const stop = limit - p > 10 ? p + 10 : limit;
  while (p < stop) {
    if (*p++ < 0x80) return p;
  }
  return nullptr;
}

inline const Byte* skip_varint(const Byte* p, const Byte* limit, const Byte* end) {
  if (p < limit && *p < 0x80) return p + 1;
  if (end - p < kWordReach) return skip_varint_bytewise(p, limit);
  const std::ptrdiff_t length = varint_length_by_word(p);
  return length == 0 || length > limit - p ? nullptr : p + length;
}

// A key or length of two to five bytes (the first, below `limit`, has its high bit set): its value and the
// position after it (nothing when it runs past the body or on).
struct KeyOrLength {
  std::uint64_t value = 0;
  const Byte* after = nullptr;
};

[[gnu::noinline]] KeyOrLength long_key_or_length(const Byte* p, const Byte* limit) {
  std::uint64_t value = 0;
  for (int i = 0; i < 5 && p + i < limit; ++i) {
    value |= static_cast<std::uint64_t>(p[i] & 0x7F) << (7 * i);
    if (p[i] < 0x80) return {value, p + i + 1};
  }
  return {};
}

// A key of two to five bytes: its value has at most 32 bits, its tag is not 0.
const Byte* long_key(const Byte* p, const Byte* limit, std::uint32_t& tag, std::uint32_t& wire) {
  const KeyOrLength key = long_key_or_length(p, limit);
  if (key.after == nullptr || key.value > 0xFFFFFFFFULL || key.value < 8) return nullptr;
  tag = static_cast<std::uint32_t>(key.value >> 3);
  wire = static_cast<std::uint32_t>(key.value & 7);
  return key.after;
}

// A length that the rest of the body holds: its value and the position of the first byte it announces.
inline KeyOrLength read_length(const Byte* p, const Byte* limit) {
  if (p == limit) return {};
  KeyOrLength n{*p, p + 1};
  if (n.value >= 0x80) n = long_key_or_length(p, limit);
  if (n.after == nullptr || n.value > static_cast<std::uint64_t>(limit - n.after)) return {};
  return n;
}

inline const Byte* skip_fixed(const Byte* p, const Byte* limit, std::ptrdiff_t size) {
  return limit - p < size ? nullptr : p + size;
}

inline const Byte* skip_delimited(const Byte* p, const Byte* limit) {
  const KeyOrLength n = read_length(p, limit);
  return n.after == nullptr ? nullptr : n.after + n.value;
}

// A packed run of varints: each ends within the run.
[[gnu::noinline]] const Byte* skip_varint_run(const Byte* p, const Byte* limit, const Byte* end) {
  const KeyOrLength n = read_length(p, limit);
  if (n.after == nullptr) return nullptr;
  const Byte* const run_end = n.after + n.value;
  p = n.after;
  while (p != nullptr && p < run_end) p = skip_varint(p, run_end, end);
  return p;
}

// A packed run of fixed-size numbers: a whole number of them.
inline const Byte* skip_fixed_run(const Byte* p, const Byte* limit, std::uint64_t size) {
  const KeyOrLength n = read_length(p, limit);
  return n.after == nullptr || n.value % size != 0 ? nullptr : n.after + n.value;
}

const Byte* skip_unknown(const Byte* p, const Byte* limit, const Byte* end, std::uint32_t tag,
                         std::uint32_t wire, int budget);

// The rest of a group after its start key, up to and including the end key of the same tag.
[[gnu::noinline]] const Byte* skip_group(const Byte* p, const Byte* limit, const Byte* end, std::uint32_t tag,
                                         int budget) {
  if (budget <= 0) return nullptr;
  while (p != nullptr) {
    if (p == limit) return nullptr;
    std::uint32_t inner_tag = *p >> 3;
    std::uint32_t wire = *p & 7;
    if (*p < 0x80) {
      ++p;
      if (inner_tag == 0) return nullptr;
    } else {
      p = long_key(p, limit, inner_tag, wire);
      if (p == nullptr) return nullptr;
    }
    if (wire == 4) return inner_tag == tag ? p : nullptr;
    p = skip_unknown(p, limit, end, inner_tag, wire, budget - 1);
  }
  return nullptr;
}

// A field the message does not define (tag not 0).
const Byte* skip_unknown(const Byte* p, const Byte* limit, const Byte* end, std::uint32_t tag,
                         std::uint32_t wire, int budget) {
  switch (wire) {
    case 0:
      return skip_varint(p, limit, end);
    case 1:
      return skip_fixed(p, limit, 8);
    case 2:
      return skip_delimited(p, limit);
    case 3:
      return skip_group(p, limit, end, tag, budget);
    case 5:
      return skip_fixed(p, limit, 4);
    default:
      return nullptr;  // a lone end group key, wire types 6 and 7
  }
}

[[gnu::noinline]] Slot large_tag_slot(const WireRules& rules, std::uint32_t tag) {
  const Rule* rule = rules.find(tag);
  if (rule == nullptr) return {};
  return {true,
          rule->shape,
          rule->element,
          rule->element_index,
          static_cast<std::uint16_t>(rule - rules.rules.data()),
          rule->nested};
}

// The slot of a field: in the direct table or, for the few large tags, found in the rules.
[[gnu::always_inline]] inline Slot slot_of(const WireRules& rules, std::uint32_t tag) {
  return tag < WireRules::kDirect ? rules.direct[tag] : large_tag_slot(rules, tag);
}

// A key of two to five bytes (the first is at `p`, below `limit`): its value, the action it asks for and
// the position after it.
struct LongKey {
  std::uint32_t key = 0;
  Action action = Action::Refuse;
  const Byte* after = nullptr;
};

[[gnu::noinline]] LongKey long_key_action(const WireRules& rules, const Byte* p, const Byte* limit) {
  std::uint32_t tag = 0;
  std::uint32_t wire = 0;
  p = long_key(p, limit, tag, wire);
  if (p == nullptr) return {};
  return {tag << 3 | wire, action_of(slot_of(rules, tag), wire), p};
}

// The counts of two elements or more.
void report(const WireRules& counting, const std::array<std::uint32_t, ElementCounts::kMax>& tally,
            const WireRules& root, ElementCounts& counts) {
  counts.root = root.reflection;
  for (int i = 0; i < counting.target_count; ++i) {
    if (tally[i] < 2) continue;
    const WireRules::Target& t = counting.targets[i];
    counts.fields[counts.size++] = {t.owner, t.owner_default, t.offset, tally[i]};
  }
}

QuickVerdict check(const WireRules& root, ByteView body, ElementCounts* counts) {
  struct Frame {
    const WireRules* rules;
    const Byte* limit;
  };
  // The bodies around the current one, outermost first, up to `top`.
  std::array<Frame, kNestingBudget> outer;
  Frame* top = outer.data();
  // Counting rules count the elements in `tally`.
  const WireRules* const start =
      counts != nullptr && root.counting != nullptr && body.size() <= ElementCounts::kMaxBody ? root.counting
                                                                                              : &root;
  std::array<std::uint32_t, ElementCounts::kMax> tally{};
  if (counts != nullptr) counts->size = 0;
  const WireRules* rules = start;
  const Byte* p = body.data();
  const Byte* const end = p + body.size();
  const Byte* limit = end;
  bool unknown_fields = false;
  for (;;) {
    if (p >= limit) {
      if (top == outer.data()) {
        if (start != &root) report(*start, tally, root, *counts);
        return unknown_fields ? QuickVerdict::PassedWithUnknownFields : QuickVerdict::Passed;
      }
      --top;
      rules = top->rules;
      limit = top->limit;
      continue;
    }
    std::uint32_t key = *p;
    Action action;
    if (key < 0x80) {
      action = rules->by_key[key];
      ++p;
    } else {
      const LongKey long_key = long_key_action(*rules, p, limit);
      key = long_key.key;
      action = long_key.action;
      p = long_key.after;
    }
    // Into the body of a message field at `p`.
    const auto enter = [&](const WireRules* nested) {
      const KeyOrLength n = read_length(p, limit);
      if (n.after == nullptr || top == outer.data() + outer.size()) return false;
      *top++ = {rules, limit};
      rules = nested;
      p = n.after;
      limit = p + n.value;
      return true;
    };
    // The most frequent first, as branches; the rest through the switch.
    if (action == Action::Varint) {
      p = skip_varint(p, limit, end);
    } else if (action == Action::Message) {
      if (!enter(slot_of(*rules, key >> 3).nested)) return QuickVerdict::Refused;
      continue;
    } else if (action == Action::Delimited) {
      p = skip_delimited(p, limit);
    } else if (action == Action::Element) {
      const Slot slot = slot_of(*rules, key >> 3);
      ++tally[slot.element_index];
      if (!enter(slot.nested)) return QuickVerdict::Refused;
      continue;
    } else {
      switch (action) {
        case Action::Refuse:
          return QuickVerdict::Refused;
        case Action::Fixed64:
          p = skip_fixed(p, limit, 8);
          break;
        case Action::Fixed32:
          p = skip_fixed(p, limit, 4);
          break;
        case Action::VarintRun:
          p = skip_varint_run(p, limit, end);
          break;
        case Action::Fixed64Run:
          p = skip_fixed_run(p, limit, 8);
          break;
        case Action::Fixed32Run:
          p = skip_fixed_run(p, limit, 4);
          break;
        case Action::Unknown:
          unknown_fields = true;
          p = skip_unknown(p, limit, end, key >> 3, key & 7,
                           kNestingBudget - static_cast<int>(top - outer.data()));
          break;
        case Action::Varint:
        case Action::Delimited:
        case Action::Message:
        case Action::Element:
          break;  // above
      }
    }
    if (p == nullptr) return QuickVerdict::Refused;
  }
}

}  // namespace quick

}  // namespace

std::string_view wire_type_name(WireType type) {
  switch (type) {
    case WireType::Varint:
      return "Varint";
    case WireType::SixtyFourBit:
      return "SixtyFourBit";
    case WireType::LengthDelimited:
      return "LengthDelimited";
    case WireType::StartGroup:
      return "StartGroup";
    case WireType::EndGroup:
      return "EndGroup";
    case WireType::ThirtyTwoBit:
      return "ThirtyTwoBit";
  }
  return "Varint";
}

const WireRules* wire_rules(const google::protobuf::Descriptor* type) { return registry().find(type); }

Result<WireSummary, DecodeError> check_wire(const google::protobuf::Descriptor* type, ByteView body) {
  const WireRules* rules = wire_rules(type);
  if (rules == nullptr) return Err(DecodeError{"message type without decode rules", {}});
  return check_wire(*rules, body);
}

Result<WireSummary, DecodeError> check_wire(const WireRules& rules, ByteView body) {
  Checker checker(body.data(), body.data() + body.size());
  if (!checker.body(rules, body.data() + body.size(), kNestingBudget)) return Err(checker.take_error());
  return checker.summary();
}

QuickVerdict quick_check_wire(const WireRules& rules, ByteView body, ElementCounts* counts) {
  return quick::check(rules, body, counts);
}

}  // namespace korva::protobuf_messages
