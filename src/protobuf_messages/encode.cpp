/*
 * Turns protobuf messages into wire bytes by walking their descriptors through reflection. The
 * walk is a template over a pass object: `encoded_len` runs it with a SizePass, and
 * `encode_message` hands it to `encode_with` as a generic lambda, so one set of rules decides what
 * is written or left out. `walk` calls `walk_field`, which picks the map, repeated or scalar path,
 * and message values lead back into `walk`. Packed batches given as spans bypass the message
 * classes and are measured and written by hand at the end.
 */
#include "protobuf_messages/encode.h"

#include <bit>
#include <cstring>
#include <vector>

#include "protobuf_messages/encode_passes.h"
#include "protobuf_messages/wire_format.h"

namespace korva::protobuf_messages {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Maps small magnitudes of either sign to small numbers: 0, -1, 1, -2 become 0, 1, 2, 3. `v >> 63`
// must shift the signed value, giving all ones for a negative and zero otherwise; that mask flips
// the doubled value.
std::uint64_t zigzag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}

// A singular value; `always` for a oneof member, which is written also when it holds the default.
template <class Pass>
void scalar(const Message& m, const Reflection* r, const FieldDescriptor* f, bool always, Pass& out) {
  // `tag` is the bare field number throughout this file, without the wire type bits.
  const auto tag = static_cast<std::uint32_t>(f->number());
  switch (f->type()) {
    case FieldDescriptor::TYPE_INT32: {
      const std::int32_t v = r->GetInt32(m, f);
      // The wire format carries a negative int32 in its 64-bit form, so -1 takes ten varint bytes.
      if (always || v != 0) out.varint(tag, sign_extended(v));
      return;
    }
    case FieldDescriptor::TYPE_SINT32: {
      const std::int32_t v = r->GetInt32(m, f);
      // Widening to 64 bits gives the same number as a 32-bit zigzag: -2147483648 becomes
      // 4294967295, still a five-byte varint.
      if (always || v != 0) out.varint(tag, zigzag(v));
      return;
    }
    case FieldDescriptor::TYPE_SFIXED32: {
      const std::int32_t v = r->GetInt32(m, f);
      if (always || v != 0) out.fixed32(tag, static_cast<std::uint32_t>(v));
      return;
    }
    case FieldDescriptor::TYPE_ENUM: {
      // Reads the plain number, so an enum value unknown to the definition is written unchanged.
      const int v = r->GetEnumValue(m, f);
      if (always || v != 0) out.varint(tag, sign_extended(v));
      return;
    }
    case FieldDescriptor::TYPE_INT64: {
      const std::int64_t v = r->GetInt64(m, f);
      if (always || v != 0) out.varint(tag, static_cast<std::uint64_t>(v));
      return;
    }
    case FieldDescriptor::TYPE_SINT64: {
      const std::int64_t v = r->GetInt64(m, f);
      if (always || v != 0) out.varint(tag, zigzag(v));
      return;
    }
    case FieldDescriptor::TYPE_SFIXED64: {
      const std::int64_t v = r->GetInt64(m, f);
      if (always || v != 0) out.fixed64(tag, static_cast<std::uint64_t>(v));
      return;
    }
    case FieldDescriptor::TYPE_UINT32: {
      const std::uint32_t v = r->GetUInt32(m, f);
      if (always || v != 0) out.varint(tag, v);
      return;
    }
    case FieldDescriptor::TYPE_FIXED32: {
      const std::uint32_t v = r->GetUInt32(m, f);
      if (always || v != 0) out.fixed32(tag, v);
      return;
    }
    case FieldDescriptor::TYPE_UINT64: {
      const std::uint64_t v = r->GetUInt64(m, f);
      if (always || v != 0) out.varint(tag, v);
      return;
    }
    case FieldDescriptor::TYPE_FIXED64: {
      const std::uint64_t v = r->GetUInt64(m, f);
      if (always || v != 0) out.fixed64(tag, v);
      return;
    }
    case FieldDescriptor::TYPE_BOOL:
      if (always || r->GetBool(m, f)) out.varint(tag, r->GetBool(m, f) ? 1 : 0);
      return;
    case FieldDescriptor::TYPE_DOUBLE: {
      const double v = r->GetDouble(m, f);
      if (always || v != 0.0) out.fixed64(tag, std::bit_cast<std::uint64_t>(v));
      return;
    }
    case FieldDescriptor::TYPE_FLOAT: {
      const float v = r->GetFloat(m, f);
      if (always || v != 0.0f) out.fixed32(tag, std::bit_cast<std::uint32_t>(v));
      return;
    }
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES: {
      // The reflection call may return a reference to the message's own string or fill `scratch`
      // and return that, so `scratch` has to live as long as `v`.
      std::string scratch;
      const std::string& v = r->GetStringReference(m, f, &scratch);
      if (always || !v.empty()) out.delimited(tag, v);
      return;
    }
    case FieldDescriptor::TYPE_MESSAGE:
    case FieldDescriptor::TYPE_GROUP:
      // Presence decides here, not content: a submessage that is set but empty is still written,
      // with length zero. The body is a generic lambda because `nested` chooses the pass type it
      // is called with.
      if (always || r->HasField(m, f)) {
        out.nested(tag, false, [&](auto& body) { walk(r->GetMessage(m, f), body); });
      }
      return;
  }
}

// One element of a packed run.
template <class Pass>
void packed_element(const Message& m, const Reflection* r, const FieldDescriptor* f, int i, Pass& out) {
  // Elements carry no key, and zeros are written too, since dropping one would shift the values
  // after it. The uint32 run 1, 0, 300 gives the bytes 01 00 AC 02.
  switch (f->type()) {
    case FieldDescriptor::TYPE_INT32:
      return out.raw_varint(sign_extended(r->GetRepeatedInt32(m, f, i)));
    case FieldDescriptor::TYPE_SINT32:
      return out.raw_varint(zigzag(r->GetRepeatedInt32(m, f, i)));
    case FieldDescriptor::TYPE_SFIXED32:
      return out.raw_fixed32(static_cast<std::uint32_t>(r->GetRepeatedInt32(m, f, i)));
    case FieldDescriptor::TYPE_ENUM:
      return out.raw_varint(sign_extended(r->GetRepeatedEnumValue(m, f, i)));
    case FieldDescriptor::TYPE_INT64:
      return out.raw_varint(static_cast<std::uint64_t>(r->GetRepeatedInt64(m, f, i)));
    case FieldDescriptor::TYPE_SINT64:
      return out.raw_varint(zigzag(r->GetRepeatedInt64(m, f, i)));
    case FieldDescriptor::TYPE_SFIXED64:
      return out.raw_fixed64(static_cast<std::uint64_t>(r->GetRepeatedInt64(m, f, i)));
    case FieldDescriptor::TYPE_UINT32:
      return out.raw_varint(r->GetRepeatedUInt32(m, f, i));
    case FieldDescriptor::TYPE_FIXED32:
      return out.raw_fixed32(r->GetRepeatedUInt32(m, f, i));
    case FieldDescriptor::TYPE_UINT64:
      return out.raw_varint(r->GetRepeatedUInt64(m, f, i));
    case FieldDescriptor::TYPE_FIXED64:
      return out.raw_fixed64(r->GetRepeatedUInt64(m, f, i));
    case FieldDescriptor::TYPE_BOOL:
      return out.raw_varint(r->GetRepeatedBool(m, f, i) ? 1 : 0);
    case FieldDescriptor::TYPE_DOUBLE:
      return out.raw_fixed64(std::bit_cast<std::uint64_t>(r->GetRepeatedDouble(m, f, i)));
    case FieldDescriptor::TYPE_FLOAT:
      return out.raw_fixed32(std::bit_cast<std::uint32_t>(r->GetRepeatedFloat(m, f, i)));
    // Strings, bytes and messages are not packable, so `repeated` does not send them here.
    default:
      return;
  }
}

template <class Pass>
void repeated(const Message& m, const Reflection* r, const FieldDescriptor* f, Pass& out) {
  const int count = r->FieldSize(m, f);
  // An empty list leaves no trace; without this return a packable field would open a run with no
  // elements.
  if (count == 0) return;
  const auto tag = static_cast<std::uint32_t>(f->number());
  // `is_packable` asks about the element type, not the field's `packed` option, so numeric lists
  // are written as one run either way.
  if (f->is_packable()) {
    out.nested(tag, false, [&](auto& body) {
      for (int i = 0; i < count; ++i) packed_element(m, r, f, i, body);
    });
    return;
  }
  for (int i = 0; i < count; ++i) {
    // From here each element has its own key. Empty messages and empty strings are written as
    // well, so the receiver gets the same number of elements.
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      out.nested(tag, false, [&](auto& body) { walk(r->GetRepeatedMessage(m, f, i), body); });
    } else {
      std::string scratch;
      out.delimited(tag, r->GetRepeatedStringReference(m, f, i, &scratch));
    }
  }
}

// Map entries: the key unless default, the value unless default (a message value: unless it encodes to
// nothing). Read from the generated message's own map: reading a map through reflection makes libprotobuf
// build and keep a repeated copy of every entry first.
template <class Pass>
void map_key(const std::string& key, Pass& out) {
  // Protobuf fixes the layout of a map entry: the key is field 1 and the value field 2, whatever
  // the map's own field number.
  if (!key.empty()) out.delimited(1, key);
}
template <class Pass>
void map_key(std::int32_t key, Pass& out) {
  if (key != 0) out.varint(1, sign_extended(key));
}
template <class Pass>
void map_value(const std::string& value, Pass& out) {
  if (!value.empty()) out.delimited(2, value);
}
template <class Pass>
void map_value(std::uint64_t value, Pass& out) {
  // Writes a plain varint. Other arithmetic types would convert to this overload silently, so a
  // map with sint, fixed or floating-point values needs an overload of its own.
  if (value != 0) out.varint(2, value);
}
template <class Pass>
void map_value(const Message& value, Pass& out) {
  // The `true` asks for an empty body to be dropped along with its key, unlike the `false` used
  // for submessages elsewhere.
  out.nested(2, true, [&](auto& body) { walk(value, body); });
}

// Each entry is a nested message under the map's field number. For field 1, the entry "a" to "b"
// gives 0A 06 0A 01 61 12 01 62; an entry with default key and value is still written, as 0A 00.
// Entries follow the map's own iteration order, which libprotobuf does not specify, so equal
// messages need not encode to equal bytes.
template <class K, class V, class Pass>
void map_entries(const google::protobuf::Map<K, V>& map, std::uint32_t tag, Pass& out) {
  for (const auto& entry : map) {
    out.nested(tag, false, [&](auto& body) {
      map_key(entry.first, body);
      map_value(entry.second, body);
    });
  }
}

// Comparing descriptors rules out other types cheaply. A dynamic message built on the same
// descriptor passes that test without being a `T`; the cast then returns null, and the caller
// falls back to reflection.
template <class T>
const T* generated(const Message& m) {
  return m.GetDescriptor() == T::descriptor() ? google::protobuf::DynamicCastToGenerated<T>(&m) : nullptr;
}

// Calls `use(map)` with the map of field `f` of `m` and returns true; false when `m` is not a generated
// message or `f` not one of the map fields listed here.
template <class Use>
bool with_map(const Message& m, const FieldDescriptor* f, Use&& use) {
  // The numbers below are field numbers from the .proto files and have to change with them. In `n
  // == 1 && (use(...), true)` the comma drops the result of `use`, which runs only when the number
  // matches. `use` is compiled for each map type listed, so it must accept them all.
  const int n = f->number();
  if (const auto* x = generated<::zephon::ModulesReply>(m)) return n == 1 && (use(x->modules()), true);
  if (const auto* x = generated<::momo::ModuleInformationMessage>(m)) {
    switch (n) {
      case 4:
        return use(x->groups()), true;
      case 5:
        return use(x->sections()), true;
      case 6:
        return use(x->sensors()), true;
      case 7:
        return use(x->work()), true;
      case 8:
        return use(x->meta_scans()), true;
      case 9:
        return use(x->text()), true;
      case 10:
        return use(x->lookups()), true;
      case 11:
        return use(x->checks()), true;
      case 12:
        return use(x->parametrized_checks()), true;
      default:
        return false;
    }
  }
  if (const auto* x = generated<::momo::ParametrizedCheckInformation>(m))
    return n == 3 && (use(x->settings()), true);
  if (const auto* x = generated<::momo::Language>(m)) return n == 1 && (use(x->translation()), true);
  if (const auto* x = generated<::momo::MetaResultEntry>(m)) return n == 1 && (use(x->meta_data()), true);
  if (const auto* x = generated<::zephon::SensorDataMessage>(m)) {
    switch (n) {
      case 1:
        return use(x->settings()), true;
      case 2:
        return use(x->persistent()), true;
      case 3:
        return use(x->channels()), true;
      case 4:
        return use(x->passwords()), true;
      default:
        return false;
    }
  }
  if (const auto* x = generated<::zephon::JobDataMessage>(m)) return n == 2 && (use(x->extras()), true);
  if (const auto* x = generated<::zephon::NewChannelList>(m)) return n == 1 && (use(x->tables()), true);
  if (const auto* x = generated<::zephon::NumberTable>(m)) return n == 1 && (use(x->rows()), true);
  if (const auto* x = generated<::zephon::ExtraTable>(m)) return n == 2 && (use(x->cells()), true);
  return false;
}

// A map the table above does not know (a message made at run time), through reflection.
template <class Pass>
void reflected_map(const Message& m, const Reflection* r, const FieldDescriptor* f, Pass& out) {
  const int count = r->FieldSize(m, f);
  const auto tag = static_cast<std::uint32_t>(f->number());
  const FieldDescriptor* key = f->message_type()->map_key();
  const FieldDescriptor* value = f->message_type()->map_value();
  for (int i = 0; i < count; ++i) {
    const Message& entry = r->GetRepeatedMessage(m, f, i);
    const Reflection* er = entry.GetReflection();
    out.nested(tag, false, [&](auto& body) {
      // With `always` false, a default key is left out, as `map_key` does; the value below follows
      // the rules of `map_value`.
      scalar(entry, er, key, false, body);
      // Message values cannot go through `scalar`, which would write a present but empty message;
      // the `true` drops it, as on the direct path.
      if (value->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        body.nested(static_cast<std::uint32_t>(value->number()), true,
                    [&](auto& inner) { walk(er->GetMessage(entry, value), inner); });
      } else {
        scalar(entry, er, value, false, body);
      }
    });
  }
}

template <class Pass>
void map(const Message& m, const Reflection* r, const FieldDescriptor* f, Pass& out) {
  const auto tag = static_cast<std::uint32_t>(f->number());
  // The table is tried first; `with_map` returns false without having called `use`, so nothing is
  // written twice.
  if (!with_map(m, f, [&](const auto& entries) { map_entries(entries, tag, out); }))
    reflected_map(m, r, f, out);
}

}  // namespace

template <class Pass>
void walk_field(const Message& m, const FieldDescriptor* f, Pass& out) {
  const Reflection* r = m.GetReflection();
  // Map fields also count as repeated, so this test has to come first.
  if (f->is_map()) {
    map(m, r, f, out);
  } else if (f->is_repeated()) {
    repeated(m, r, f, out);
  } else if (f->real_containing_oneof() != nullptr) {
    // Only the member that is set gets written, and then even with its default value: a member
    // holding 0 would otherwise look like an unset oneof to the receiver.
    if (r->HasField(m, f)) scalar(m, r, f, true, out);
  } else {
    scalar(m, r, f, false, out);
  }
}

template <class Pass>
void walk(const Message& m, Pass& out) {
  const Descriptor* d = m.GetDescriptor();
  // `field(i)` follows the order of declaration in the .proto file, which need not be the order of
  // field numbers. Unknown fields kept in the message are not among these and are not written.
  for (int i = 0; i < d->field_count(); ++i) walk_field(m, d->field(i), out);
}

// The template bodies live in this file, so code elsewhere can link only against the
// instantiations made here; another pass type needs its own pair of lines.
template void walk<SizePass>(const Message&, SizePass&);
template void walk<WritePass>(const Message&, WritePass&);
template void walk_field<SizePass>(const Message&, const FieldDescriptor*, SizePass&);
template void walk_field<WritePass>(const Message&, const FieldDescriptor*, WritePass&);

std::size_t encoded_len(const Message& message) {
  SizePass size;
  walk(message, size);
  return size.total();
}

// Asks the `with_map` table by running it on the type's default instance with a `use` that does
// nothing. A descriptor from outside the generated pool has no prototype in this factory and gives
// false.
bool reads_map_directly(const FieldDescriptor* f) {
  const Message* prototype =
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(f->containing_type());
  return prototype != nullptr && with_map(*prototype, f, [](const auto&) {});
}

Bytes encode_message(const Message& message) {
  return encode_with([&](auto& pass) { walk(message, pass); });
}

Bytes encode_probe_info_reply(const ::zephon::ProbeInfoReply& reply) { return encode_message(reply); }
Bytes encode_heartbeat(const ::zephon::Heartbeat& heartbeat) { return encode_message(heartbeat); }
Bytes encode_modules_reply(const ::zephon::ModulesReply& reply) { return encode_message(reply); }
Bytes encode_module_information(const ::zephon::ModuleInformationReply& reply) {
  return encode_message(reply);
}
Bytes encode_create_job_reply(const ::zephon::CreateJobReply& reply) { return encode_message(reply); }
Bytes encode_delete_job_reply(const ::zephon::DeleteJobReply& reply) { return encode_message(reply); }
Bytes encode_trigger_job_reply(const ::zephon::TriggerJobReply& reply) { return encode_message(reply); }
Bytes encode_packed_batch(const ::zephon::PackedBatch& batch) { return encode_message(batch); }

namespace {

// Field numbers of the batch and of its entries, kept by hand; they must agree with the
// PackedBatch definition, since no descriptor is consulted here.
constexpr std::uint32_t kEntriesTag = 1;
constexpr std::uint32_t kJobIdTag = 1;
constexpr std::uint32_t kPayloadTag = 2;

// The conditions must mirror those in `encode_packed_batch`. Job 5 with a payload of 200 bytes
// gives 2 + (1 + 2 + 200) = 205; the batch then adds a key byte and two length bytes, 208 in
// total.
std::size_t entry_body_len(const PackedElement& e) {
  std::size_t len = 0;
  if (e.job_id != 0) len += key_len(kJobIdTag) + varint_len(sign_extended(e.job_id));
  if (!e.payload.empty()) len += delimited_len(kPayloadTag, e.payload.size());
  return len;
}

}  // namespace

std::size_t encoded_len_packed_batch(std::span<const PackedElement> elements) {
  std::size_t total = 0;
  for (const PackedElement& e : elements) total += delimited_len(kEntriesTag, entry_body_len(e));
  return total;
}

Bytes encode_packed_batch(std::span<const PackedElement> elements) {
  // The writer receives a bare pointer without a size, so the length computed here must match the
  // bytes written below exactly.
  Bytes out(encoded_len_packed_batch(elements));
  ByteWriter w(out.data());
  for (const PackedElement& e : elements) {
    w.key(kEntriesTag, WireType::LengthDelimited);
    // The length precedes the body on the wire, so it is computed before any of the entry is
    // written. An entry with job id 0 and no payload has length 0 and still takes its place in the
    // batch.
    w.varint(entry_body_len(e));
    if (e.job_id != 0) {
      w.key(kJobIdTag, WireType::Varint);
      w.varint(sign_extended(e.job_id));
    }
    if (!e.payload.empty()) {
      w.key(kPayloadTag, WireType::LengthDelimited);
      w.varint(e.payload.size());
      w.raw(e.payload.data(), e.payload.size());
    }
  }
  return out;
}

}  // namespace korva::protobuf_messages
