#include "protobuf_messages/wire_check.h"

#include <algorithm>
#include <array>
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

struct Schema;

struct Rule {
  std::uint32_t tag = 0;
  Shape shape = Shape::Varint;
  const Schema* nested = nullptr;  // for Shape::Message (map entries included)
  const std::string* message_name = nullptr;
  const std::string* field_name = nullptr;  // the oneof's name for a oneof member
};

struct Schema {
  static constexpr std::uint32_t kDirect = 32;
  std::vector<Rule> rules;                     // ascending tag
  std::array<std::int16_t, kDirect> direct{};  // rule index + 1 for the small tags, 0 for none
  bool is_map_entry = false;

  const Rule* find(std::uint32_t tag) const {
    if (tag < kDirect) return direct[tag] == 0 ? nullptr : &rules[direct[tag] - 1];
    auto it = std::lower_bound(rules.begin(), rules.end(), tag,
                               [](const Rule& r, std::uint32_t t) { return r.tag < t; });
    return it != rules.end() && it->tag == tag ? &*it : nullptr;
  }
};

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
  }

  const Schema* find(const Descriptor* d) const {
    auto it = schemas_.find(d);
    return it == schemas_.end() ? nullptr : &it->second;
  }

 private:
  void add(const Descriptor* d) {
    schemas_[d];
    for (int i = 0; i < d->nested_type_count(); ++i) add(d->nested_type(i));
  }

  void link(const Descriptor* d, Schema& s) {
    s.is_map_entry = d->map_key() != nullptr;
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      Rule r;
      r.tag = static_cast<std::uint32_t>(f->number());
      r.shape = field_shape(f);
      if (r.shape == Shape::Message) r.nested = &schemas_.at(f->message_type());
      r.message_name = &d->name();
      r.field_name = f->real_containing_oneof() ? &f->real_containing_oneof()->name() : &f->name();
      s.rules.push_back(r);
    }
    std::sort(s.rules.begin(), s.rules.end(), [](const Rule& a, const Rule& b) { return a.tag < b.tag; });
    for (std::size_t i = 0; i < s.rules.size(); ++i) {
      if (s.rules[i].tag < Schema::kDirect) s.direct[s.rules[i].tag] = static_cast<std::int16_t>(i + 1);
    }
  }

  std::unordered_map<const Descriptor*, Schema> schemas_;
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

  bool body(const Schema& schema, const std::uint8_t* limit, int budget) {
    const std::uint8_t* const outer = limit_;
    limit_ = limit;
    const bool ok = fields(schema, budget);
    limit_ = outer;
    return ok;
  }

  DecodeError take_error() { return std::move(error_); }
  WireSummary summary() const { return summary_; }

 private:
  bool fields(const Schema& schema, int budget) {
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

Result<WireSummary, DecodeError> check_wire(const google::protobuf::Descriptor* type, ByteView body) {
  const Schema* schema = registry().find(type);
  if (schema == nullptr) return Err(DecodeError{"message type without decode rules", {}});
  Checker checker(body.data(), body.data() + body.size());
  if (!checker.body(*schema, body.data() + body.size(), kNestingBudget)) return Err(checker.take_error());
  return checker.summary();
}

}  // namespace korva::protobuf_messages
