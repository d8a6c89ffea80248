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

std::uint64_t zigzag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}

// A singular value; `always` for a oneof member, which is written also when it holds the default.
template <class Pass>
void scalar(const Message& m, const Reflection* r, const FieldDescriptor* f, bool always, Pass& out) {
  const auto tag = static_cast<std::uint32_t>(f->number());
  switch (f->type()) {
    case FieldDescriptor::TYPE_INT32: {
      const std::int32_t v = r->GetInt32(m, f);
      if (always || v != 0) out.varint(tag, sign_extended(v));
      return;
    }
    case FieldDescriptor::TYPE_SINT32: {
      const std::int32_t v = r->GetInt32(m, f);
      if (always || v != 0) out.varint(tag, zigzag(v));
      return;
    }
    case FieldDescriptor::TYPE_SFIXED32: {
      const std::int32_t v = r->GetInt32(m, f);
      if (always || v != 0) out.fixed32(tag, static_cast<std::uint32_t>(v));
      return;
    }
    case FieldDescriptor::TYPE_ENUM: {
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
      std::string scratch;
      const std::string& v = r->GetStringReference(m, f, &scratch);
      if (always || !v.empty()) out.delimited(tag, v);
      return;
    }
    case FieldDescriptor::TYPE_MESSAGE:
    case FieldDescriptor::TYPE_GROUP:
      if (always || r->HasField(m, f)) out.nested(tag, false, [&] { walk(r->GetMessage(m, f), out); });
      return;
  }
}

// One element of a packed run.
template <class Pass>
void packed_element(const Message& m, const Reflection* r, const FieldDescriptor* f, int i, Pass& out) {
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
    default:
      return;
  }
}

template <class Pass>
void repeated(const Message& m, const Reflection* r, const FieldDescriptor* f, Pass& out) {
  const int count = r->FieldSize(m, f);
  if (count == 0) return;
  const auto tag = static_cast<std::uint32_t>(f->number());
  if (f->is_packable()) {
    out.nested(tag, false, [&] {
      for (int i = 0; i < count; ++i) packed_element(m, r, f, i, out);
    });
    return;
  }
  for (int i = 0; i < count; ++i) {
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      out.nested(tag, false, [&] { walk(r->GetRepeatedMessage(m, f, i), out); });
    } else {
      std::string scratch;
      out.delimited(tag, r->GetRepeatedStringReference(m, f, i, &scratch));
    }
  }
}

// Each entry: the key unless default, the value unless default (a message value: unless it encodes to
// nothing).
template <class Pass>
void map(const Message& m, const Reflection* r, const FieldDescriptor* f, Pass& out) {
  const int count = r->FieldSize(m, f);
  const auto tag = static_cast<std::uint32_t>(f->number());
  for (int i = 0; i < count; ++i) {
    const Message& entry = r->GetRepeatedMessage(m, f, i);
    const Reflection* er = entry.GetReflection();
    const FieldDescriptor* key = f->message_type()->map_key();
    const FieldDescriptor* value = f->message_type()->map_value();
    out.nested(tag, false, [&] {
      scalar(entry, er, key, false, out);
      if (value->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        out.nested(static_cast<std::uint32_t>(value->number()), true,
                   [&] { walk(er->GetMessage(entry, value), out); });
      } else {
        scalar(entry, er, value, false, out);
      }
    });
  }
}

}  // namespace

template <class Pass>
void walk_field(const Message& m, const FieldDescriptor* f, Pass& out) {
  const Reflection* r = m.GetReflection();
  if (f->is_map()) {
    map(m, r, f, out);
  } else if (f->is_repeated()) {
    repeated(m, r, f, out);
  } else if (f->real_containing_oneof() != nullptr) {
    if (r->HasField(m, f)) scalar(m, r, f, true, out);
  } else {
    scalar(m, r, f, false, out);
  }
}

template <class Pass>
void walk(const Message& m, Pass& out) {
  const Descriptor* d = m.GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i) walk_field(m, d->field(i), out);
}

template void walk<SizePass>(const Message&, SizePass&);
template void walk<WritePass>(const Message&, WritePass&);
template void walk_field<SizePass>(const Message&, const FieldDescriptor*, SizePass&);
template void walk_field<WritePass>(const Message&, const FieldDescriptor*, WritePass&);

std::size_t encoded_len(const Message& message) {
  std::vector<std::size_t> sizes;
  SizePass size(sizes);
  walk(message, size);
  return size.total();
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

constexpr std::uint32_t kEntriesTag = 1;
constexpr std::uint32_t kJobIdTag = 1;
constexpr std::uint32_t kPayloadTag = 2;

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
  Bytes out(encoded_len_packed_batch(elements));
  ByteWriter w(out.data());
  for (const PackedElement& e : elements) {
    w.key(kEntriesTag, WireType::LengthDelimited);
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
