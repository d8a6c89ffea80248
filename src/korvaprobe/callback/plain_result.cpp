/*
 * Reads a few kinds of result straight from their protobuf bytes into small views and writes them
 * out again as payloads, without building a message tree. read_plain_result opens the envelope and
 * picks the body reader by its key; a form the readers do not take gives nullopt, which leaves the
 * message to the caller. Encoding has two passes, first the size and then the bytes, and both must
 * list the same fields under the same conditions. Texts in a view point into the bytes that were
 * read, and a sensor result also keeps its body, whose channels are read again while encoding.
 */
#include "korvaprobe/callback/plain_result.h"

#include <cassert>
#include <climits>
#include <cstring>

#include "base/utf8.h"
#include "protobuf_messages/wire_format.h"

namespace korva::korvaprobe::callback {
namespace {

using protobuf_messages::ByteWriter;
using protobuf_messages::delimited_len;
using protobuf_messages::key_len;
using protobuf_messages::sign_extended;
using protobuf_messages::varint_len;
using protobuf_messages::WireType;

constexpr std::string_view kMarker = "#:";

// A key is tag * 8 + wire type, so tag 11 with a length-delimited value gives 11 * 8 + 2 = 90.
// Tags up to 15 stay below 128 and fit the single byte that Reader::key accepts; a larger tag
// added here would never match.
constexpr std::uint32_t key_of(std::uint32_t tag, WireType type) {
  return static_cast<std::uint32_t>(protobuf_messages::field_key(tag, type));
}
constexpr std::uint32_t kVarint1 = key_of(1, WireType::Varint);
constexpr std::uint32_t kVarint2 = key_of(2, WireType::Varint);
constexpr std::uint32_t kVarint3 = key_of(3, WireType::Varint);
constexpr std::uint32_t kVarint4 = key_of(4, WireType::Varint);
constexpr std::uint32_t kVarint6 = key_of(6, WireType::Varint);
constexpr std::uint32_t kVarint7 = key_of(7, WireType::Varint);
constexpr std::uint32_t kFixed5 = key_of(5, WireType::SixtyFourBit);
constexpr std::uint32_t kText2 = key_of(2, WireType::LengthDelimited);
constexpr std::uint32_t kText3 = key_of(3, WireType::LengthDelimited);
constexpr std::uint32_t kText4 = key_of(4, WireType::LengthDelimited);
constexpr std::uint32_t kChannel = key_of(5, WireType::LengthDelimited);

// The envelope's kind fields this reader takes.
constexpr std::uint32_t kMetaProgress = key_of(3, WireType::LengthDelimited);
// Has the same value as kChannel, 42. Which one is meant depends on the level being read: this one
// in the envelope, kChannel inside a sensor result body.
constexpr std::uint32_t kSensorResult = key_of(5, WireType::LengthDelimited);
constexpr std::uint32_t kPersistentData = key_of(6, WireType::LengthDelimited);
constexpr std::uint32_t kCheckResult = key_of(11, WireType::LengthDelimited);

// UTF-8; most texts are ASCII, which is checked a word at a time.
bool is_text(ByteView bytes) {
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + i, 8);
    // The mask tests the top bit of all eight bytes at once, so byte order does not matter. The
    // full check may start at i because everything before it is ASCII, and no multi-byte character
    // can be cut there.
    if ((word & 0x8080808080808080ULL) != 0) return is_utf8(bytes.subspan(i));
  }
  // The last zero to seven bytes; an empty text passes.
  for (; i < bytes.size(); ++i) {
    if (bytes[i] >= 0x80) return is_utf8(bytes.subspan(i));
  }
  return true;
}

// Reads one body; every read fails rather than take a form the full decoder might read otherwise.
class Reader {
 public:
  // Borrows the body, which must outlive the reader and the views it hands out. A failed read may
  // leave p_ part of the way through a field, so the caller has to give up the whole body.
  explicit Reader(ByteView body) : p_(body.data()), end_(body.data() + body.size()) {}

  bool done() const { return p_ == end_; }

  // A key of one byte (every key read here has one in the shortest form).
  bool key(std::uint32_t& key) {
    // A set top bit means a longer key: a tag of 16 or more, or a stretched small one such as 0x90
    // 0x00 for 0x10.
    if (p_ == end_ || *p_ >= 0x80) return false;
    key = *p_++;
    return true;
  }

  // At most ten bytes, the tenth holding nothing beyond bit 63.
  bool varint(std::uint64_t& value) {
    if (p_ != end_ && *p_ < 0x80) {
      value = *p_++;
      return true;
    }
    std::uint64_t result = 0;
    // Seven bits per byte, lowest group first: 0xAC 0x02 gives 44 + (2 << 7) = 300.
    for (unsigned shift = 0; shift < 64; shift += 7) {
      if (p_ == end_) return false;
      const std::uint8_t byte = *p_++;
      // Nine bytes fill bits 0 to 62, so the tenth may add just one bit. The test also refuses a
      // tenth byte that announces another one.
      if (shift == 63 && byte > 1) return false;
      result |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      if (byte < 0x80) {
        value = result;
        return true;
      }
    }
    return false;
  }

  bool fixed64(std::uint64_t& value) {
    if (end_ - p_ < 8) return false;
    value = 0;
    // Assembled lowest byte first, so the result does not depend on the byte order of the machine.
    for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(*p_++) << (8 * i);
    return true;
  }

  // A length of at most five bytes (the longest the full decoder reads) and the bytes it covers.
  bool delimited(ByteView& bytes) {
    const std::uint8_t* start = p_;
    std::uint64_t n = 0;
    // n is compared with the bytes left before p_ moves, so a huge length cannot carry the pointer
    // past end_. The distance from start counts the bytes of the length itself, including padding
    // such as 0x85 0x00 for 5.
    if (!varint(n) || p_ - start > 5 || n > static_cast<std::uint64_t>(end_ - p_)) return false;
    bytes = ByteView(p_, static_cast<std::size_t>(n));
    p_ += n;
    return true;
  }

  // The view points into the body, nothing is copied. Bytes that are not UTF-8 fail the read.
  bool text(std::string_view& text) {
    ByteView bytes;
    if (!delimited(bytes) || !is_text(bytes)) return false;
    text = std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return true;
  }

  bool int32(std::int32_t& value) {
    std::uint64_t v = 0;
    if (!varint(v)) return false;
    // A negative int32 travels as a ten-byte varint of its 64-bit sign extension; keeping the low
    // 32 bits restores it, so all 64 bits set gives -1.
    value = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    return true;
  }

  bool boolean(bool& value) {
    std::uint64_t v = 0;
    if (!varint(v)) return false;
    // Compared at the full 64 bits: a value such as 1 << 32 is true, but would turn false if
    // narrowed first.
    value = v != 0;
    return true;
  }

  // Skips one field of a body that was read whole before.
  void skip(std::uint32_t key) {
    std::uint64_t ignored = 0;
    ByteView bytes;
    // The low three bits of a key are its wire type. Read results can be ignored because the same
    // bytes were already read successfully once.
    switch (static_cast<WireType>(key & 7)) {
      case WireType::Varint:
        varint(ignored);
        return;
      case WireType::SixtyFourBit:
        fixed64(ignored);
        return;
      default:
        delimited(bytes);
        return;
    }
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// Carries the value as raw bits without interpreting it; kind decides whether they go out as a
// varint or as eight fixed bytes.
struct ChannelView {
  std::int32_t id = 0;
  std::uint32_t kind = 0;  // the tag of the oneof member set last; 0 for none
  std::uint64_t bits = 0;
};

// Reads every field of a body through `field(reader, key, view)`, which fails for a key it does not take.
template <class View, class Field>
std::optional<View> read_body(ByteView body, Field&& field) {
  // Starts from the defaults, so an empty body is a valid result and an absent field keeps its
  // default. A scalar or text that occurs twice keeps the later value, as in protobuf.
  View out;
  Reader r(body);
  std::uint32_t key = 0;
  while (!r.done()) {
    if (!r.key(key) || !field(r, key, out)) return std::nullopt;
  }
  return out;
}

std::optional<ChannelView> read_channel(ByteView body) {
  return read_body<ChannelView>(body, [](Reader& r, std::uint32_t key, ChannelView& out) {
    switch (key) {
      case kVarint1:
        return r.int32(out.id);
      case kVarint3:
      case kVarint4:
        // Key 32 gives tag 4. Each oneof member overwrites both kind and bits, so the last one in
        // the body wins.
        out.kind = key >> 3;
        return r.varint(out.bits);
      case kFixed5:
        out.kind = 5;
        return r.fixed64(out.bits);
      default:
        return false;
    }
  });
}

// The channels of a sensor result body that read_sensor_result took, in their order.
template <class Visit>
void for_each_channel(ByteView body, Visit&& visit) {
  Reader r(body);
  std::uint32_t key = 0;
  while (!r.done() && r.key(key)) {
    if (key != kChannel) {
      r.skip(key);
      continue;
    }
    ByteView bytes;
    r.delimited(bytes);
    // read_channel already accepted these bytes when the body was first read, so the fallback does
    // not come into play here.
    visit(read_channel(bytes).value_or(ChannelView{}));
  }
}

// A text with every "#:" followed by key + "." (unchanged without a key).
struct Qualified {
  std::string_view text;
  std::optional<std::string_view> key;

  // Must count exactly what write produces. With the key "m.n", "#:a #:b" grows from 7 bytes by 2
  // * (3 + 1) to 15, for "#:m.n.a #:m.n.b".
  std::size_t size() const {
    std::size_t n = text.size();
    if (!key) return n;
    for (std::size_t at = text.find(kMarker); at != std::string_view::npos; at = text.find(kMarker, at + 2)) {
      n += key->size() + 1;
    }
    return n;
  }

  void write(ByteWriter& w) const {
    if (!key) {
      w.raw(text.data(), text.size());
      return;
    }
    std::size_t from = 0;
    // Each round copies the text up to and including the marker, then the key and a dot. The
    // search resumes after the marker in the source text, so a "#:" inside the key is not
    // qualified again.
    for (std::size_t at = text.find(kMarker); at != std::string_view::npos; at = text.find(kMarker, from)) {
      const std::size_t end = at + kMarker.size();
      w.raw(text.data() + from, end - from);
      w.raw(key->data(), key->size());
      w.raw(".", 1);
      from = end;
    }
    w.raw(text.data() + from, text.size() - from);
  }
};

// Fields as the general encoder writes them: a scalar only when it is not its default, a text only when it
// is not empty, an int32 as the varint of its sign extension. Each has its size and its write.
std::size_t varint_size(std::uint32_t tag, std::uint64_t v) {
  return v != 0 ? key_len(tag) + varint_len(v) : 0;
}
void put_varint(ByteWriter& w, std::uint32_t tag, std::uint64_t v) {
  if (v == 0) return;
  w.key(tag, WireType::Varint);
  w.varint(v);
}
// Sign extension makes a negative value cost ten bytes besides its key: -1 under tag 1 takes 11
// bytes.
std::size_t int32_size(std::uint32_t tag, std::int32_t v) { return varint_size(tag, sign_extended(v)); }
void put_int32(ByteWriter& w, std::uint32_t tag, std::int32_t v) { put_varint(w, tag, sign_extended(v)); }
// Takes a length rather than a text, because a qualified message has a known size before its bytes
// exist anywhere.
std::size_t text_size(std::uint32_t tag, std::size_t size) {
  return size != 0 ? delimited_len(tag, size) : 0;
}
void put_text(ByteWriter& w, std::uint32_t tag, std::string_view v) {
  if (!v.empty()) w.delimited(tag, v);
}
// The length goes out before the content, so size must already be exact for what the caller writes
// next.
void put_header(ByteWriter& w, std::uint32_t tag, std::size_t size) {
  w.key(tag, WireType::LengthDelimited);
  w.varint(size);
}

// A set oneof member counts even when its bits are zero, since its presence carries meaning; the
// id is left out at 0. With id 7, kind 3 and bits 300 the size is 2 + 1 + 2 = 5.
std::size_t channel_size(const ChannelView& c) {
  std::size_t n = int32_size(1, c.id);
  if (c.kind == 5) return n + key_len(5) + 8;
  if (c.kind != 0) n += key_len(c.kind) + varint_len(c.bits);
  return n;
}

void put_channel(ByteWriter& w, const ChannelView& c) {
  put_header(w, 5, channel_size(c));
  put_int32(w, 1, c.id);
  if (c.kind == 5) {
    w.key(5, WireType::SixtyFourBit);
    w.fixed64(c.bits);
  } else if (c.kind != 0) {
    w.key(c.kind, WireType::Varint);
    w.varint(c.bits);
  }
}

// One JobDataMessage field holding the result: `body` bytes written by `write`, after the time text.
std::size_t payload_size(std::string_view time, std::uint32_t tag, std::size_t body) {
  // An empty time adds nothing. A time of 5 bytes and a body of 20 under tag 3 give 7 + 22 = 29.
  return text_size(1, time.size()) + delimited_len(tag, body);
}
template <class Write>
void write_payload(std::uint8_t* out, std::string_view time, std::uint32_t tag, std::size_t body,
                   Write&& write) {
  // out must have room for payload_size(time, tag, body) bytes, as the writer gets a start but no
  // end. The assert below compares the two passes after the fact, and not at all when NDEBUG is
  // defined.
  ByteWriter w(out);
  put_text(w, 1, time);
  put_header(w, tag, body);
  write(w);
  assert(w.position() == out + payload_size(time, tag, body));
}
template <class Write>
Bytes payload(std::string_view time, std::uint32_t tag, std::size_t body, Write&& write) {
  Bytes out(payload_size(time, tag, body));
  write_payload(out.data(), time, tag, body, std::forward<Write>(write));
  return out;
}

// Pairs with write_meta_progress_body: a field added to one must be added to the other, or the
// length in the header no longer fits the body.
std::size_t meta_progress_body(const MetaProgressView& result) {
  return varint_size(1, result.request_id) + int32_size(2, result.sensor_id) + int32_size(3, result.percent) +
         text_size(4, result.message.size());
}
void write_meta_progress_body(ByteWriter& w, const MetaProgressView& result) {
  put_varint(w, 1, result.request_id);
  put_int32(w, 2, result.sensor_id);
  put_int32(w, 3, result.percent);
  put_text(w, 4, result.message);
}

std::optional<PlainResult> read_sensor_result(ByteView body) {
  auto read = read_body<SensorResultView>(body, [](Reader& r, std::uint32_t key, SensorResultView& out) {
    std::uint64_t v = 0;
    ByteView bytes;
    std::optional<ChannelView> channel;
    switch (key) {
      case kVarint1:
        return r.int32(out.response);
      case kVarint2:
        return r.int32(out.sensor_id);
      case kText3:
        return r.text(out.message);
      case kVarint4:
        return r.int32(out.error_code);
      case kChannel:
        if (!r.delimited(bytes) || !(channel = read_channel(bytes))) return false;
        // Adds the size the channel will have when written, not the size received. An id of 0 sent
        // as two bytes, for example, is dropped on the way out.
        out.channels_size += delimited_len(5, channel_size(*channel));
        return true;
      case kVarint6:
        return r.boolean(out.change_notification);
      case kVarint7:
        if (!r.varint(v)) return false;
        out.timestamp = static_cast<std::int64_t>(v);
        return true;
      default:
        return false;
    }
  });
  // Kept so that encode_payload can walk the channels again instead of storing them in a list; the
  // received bytes must therefore stay alive until then.
  if (read) read->body = body;
  return read;
}

// Written out rather than through read_body: it is on nearly every call.
std::optional<CheckResultView> read_check_body(ByteView body) {
  CheckResultView out;
  Reader r(body);
  std::uint32_t key = 0;
  while (!r.done()) {
    if (!r.key(key)) return std::nullopt;
    // The other branch reads the flag inside its condition: a key other than kVarint3 fails before
    // boolean runs. The body 10 07 18 01 (hex) gives check id 7 and success.
    if (key == kVarint2) {
      if (!r.int32(out.check_id)) return std::nullopt;
    } else if (key != kVarint3 || !r.boolean(out.success)) {
      return std::nullopt;
    }
  }
  return out;
}

std::optional<PlainResult> read_persistent_data(ByteView body) {
  return read_body<PersistentDataView>(body, [](Reader& r, std::uint32_t key, PersistentDataView& out) {
    switch (key) {
      case kVarint1:
        return r.int32(out.sensor_id);
      case kText2:
        return r.text(out.key);
      case kText3:
        return r.text(out.value);
      default:
        return false;
    }
  });
}

std::optional<PlainResult> read_meta_progress(ByteView body) {
  return read_body<MetaProgressView>(body, [](Reader& r, std::uint32_t key, MetaProgressView& out) {
    std::uint64_t v = 0;
    switch (key) {
      case kVarint1:
        if (!r.varint(v)) return false;
        // Keeps the low 32 bits of a longer varint, as protobuf does for a uint32.
        out.request_id = static_cast<std::uint32_t>(v);
        return true;
      case kVarint2:
        return r.int32(out.sensor_id);
      case kVarint3:
        return r.int32(out.percent);
      case kText4:
        return r.text(out.message);
      default:
        return false;
    }
  });
}

// The envelope: one kind field holding the whole body.
bool read_envelope(ByteView bytes, std::uint32_t& kind, ByteView& body) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return false;
  Reader r(bytes);
  // The order counts: kind is tested after key has set it, and done comes last to refuse bytes
  // after the first field. Such bytes could hold a second kind field, which protobuf would merge
  // or let replace the first. Empty input already fails at key.
  return r.key(kind) && (kind & 7) == static_cast<std::uint32_t>(WireType::LengthDelimited) &&
         r.delimited(body) && r.done();
}

}  // namespace

std::optional<CheckResultView> read_check_result(ByteView bytes) {
  // Tries the usual form first; what that declines is read field by field, so other field orders
  // and longer varints are still accepted.
  if (auto usual = read_usual_check_result(bytes)) return usual;
  std::uint32_t kind = 0;
  ByteView body;
  if (!read_envelope(bytes, kind, body) || kind != kCheckResult) return std::nullopt;
  return read_check_body(body);
}

// The texts and the sensor body in the result point into bytes, so it may be used only as long as
// they live.
std::optional<PlainResult> read_plain_result(ByteView bytes) {
  std::uint32_t kind = 0;
  ByteView body;
  if (!read_envelope(bytes, kind, body)) return std::nullopt;
  switch (kind) {
    case kSensorResult:
      return read_sensor_result(body);
    case kCheckResult:
      if (auto check = read_check_body(body)) return *check;
      return std::nullopt;
    case kPersistentData:
      return read_persistent_data(body);
    case kMetaProgress:
      return read_meta_progress(body);
    default:
      return std::nullopt;
  }
}

Bytes encode_payload(const SensorResultView& result, std::optional<std::string_view> key,
                     std::string_view time, std::int64_t timestamp) {
  const Qualified message{result.message, key};
  // Computed once, because each call to size searches the whole text.
  const std::size_t message_size = message.size();
  // The timestamp argument is what gets written; result.timestamp is not consulted here. A
  // negative one becomes a ten-byte varint.
  const auto stamp = static_cast<std::uint64_t>(timestamp);
  const std::size_t body = int32_size(1, result.response) + int32_size(2, result.sensor_id) +
                           text_size(3, message_size) + int32_size(4, result.error_code) +
                           result.channels_size + varint_size(6, result.change_notification ? 1 : 0) +
                           varint_size(7, stamp);
  return payload(time, 3, body, [&](ByteWriter& w) {
    put_int32(w, 1, result.response);
    put_int32(w, 2, result.sensor_id);
    // The qualified text never exists in one piece, so its header and parts are written directly,
    // and an empty message is left out just as put_text would do.
    if (message_size != 0) {
      put_header(w, 3, message_size);
      message.write(w);
    }
    put_int32(w, 4, result.error_code);
    // Channels have tag 5 and go between fields 4 and 6, which keeps the fields in ascending
    // order. Their total must equal channels_size, added up while reading.
    for_each_channel(result.body, [&](const ChannelView& c) { put_channel(w, c); });
    put_varint(w, 6, result.change_notification ? 1 : 0);
    put_varint(w, 7, stamp);
  });
}

Bytes encode_payload(const CheckResultView& result) {
  Bytes out(payload_size(result));
  write_payload(result, out.data());
  return out;
}

Bytes encode_payload(const PersistentDataView& result) {
  const std::size_t body =
      int32_size(1, result.sensor_id) + text_size(2, result.key.size()) + text_size(3, result.value.size());
  // The empty time leaves field 1 out of the payload, so it starts with the result's own field.
  return payload({}, 7, body, [&](ByteWriter& w) {
    put_int32(w, 1, result.sensor_id);
    put_text(w, 2, result.key);
    put_text(w, 3, result.value);
  });
}

Bytes encode_payload(const MetaProgressView& result) {
  return payload({}, 8, meta_progress_body(result),
                 [&](ByteWriter& w) { write_meta_progress_body(w, result); });
}

std::size_t payload_size(const MetaProgressView& result) {
  return payload_size({}, 8, meta_progress_body(result));
}

// For a caller that supplies the buffer: out must hold payload_size(result) bytes. The result must
// not change between the two calls, as the body size is worked out again here.
void write_payload(const MetaProgressView& result, std::uint8_t* out) {
  write_payload(out, {}, 8, meta_progress_body(result),
                [&](ByteWriter& w) { write_meta_progress_body(w, result); });
}

}  // namespace korva::korvaprobe::callback
