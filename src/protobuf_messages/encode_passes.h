#pragma once

// Internal to the encoders: the two passes of an encode.

#include <google/protobuf/message.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "protobuf_messages/bytes.h"
#include "protobuf_messages/wire_format.h"

namespace korva::protobuf_messages {

// The size pass and the write pass run the same walk over the message. The size pass records the body size
// of every nested message, in the order the walk meets them; the write pass takes them back in that order, so
// no size is computed twice and both passes leave out exactly the same fields.
class SizePass final {
 public:
  explicit SizePass(std::vector<std::size_t>& sizes) : sizes_(sizes) {}

  void varint(std::uint32_t tag, std::uint64_t v) { total_ += key_len(tag) + varint_len(v); }
  void fixed64(std::uint32_t tag, std::uint64_t) { total_ += key_len(tag) + 8; }
  void fixed32(std::uint32_t tag, std::uint32_t) { total_ += key_len(tag) + 4; }
  void delimited(std::uint32_t tag, std::string_view bytes) { total_ += delimited_len(tag, bytes.size()); }
  // Elements of a packed run.
  void raw_varint(std::uint64_t v) { total_ += varint_len(v); }
  void raw_fixed64(std::uint64_t) { total_ += 8; }
  void raw_fixed32(std::uint32_t) { total_ += 4; }

  // A length-delimited body written by `body`; with `omit_empty` a body of no bytes is left out whole.
  template <class Body>
  void nested(std::uint32_t tag, bool omit_empty, Body&& body) {
    const std::size_t index = sizes_.size();
    sizes_.push_back(0);
    const std::size_t before = total_;
    body();
    const std::size_t len = total_ - before;
    sizes_[index] = len;
    if (len == 0 && omit_empty) {
      sizes_.resize(index + 1);
      return;
    }
    total_ += key_len(tag) + varint_len(len);
  }

  std::size_t total() const { return total_; }

 private:
  std::vector<std::size_t>& sizes_;
  std::size_t total_ = 0;
};

class WritePass final {
 public:
  WritePass(std::uint8_t* out, const std::vector<std::size_t>& sizes) : w_(out), sizes_(sizes) {}

  void varint(std::uint32_t tag, std::uint64_t v) {
    w_.key(tag, WireType::Varint);
    w_.varint(v);
  }
  void fixed64(std::uint32_t tag, std::uint64_t bits) {
    w_.key(tag, WireType::SixtyFourBit);
    w_.fixed64(bits);
  }
  void fixed32(std::uint32_t tag, std::uint32_t bits) {
    w_.key(tag, WireType::ThirtyTwoBit);
    w_.fixed32(bits);
  }
  void delimited(std::uint32_t tag, std::string_view bytes) { w_.delimited(tag, bytes); }
  void raw_varint(std::uint64_t v) { w_.varint(v); }
  void raw_fixed64(std::uint64_t bits) { w_.fixed64(bits); }
  void raw_fixed32(std::uint32_t bits) { w_.fixed32(bits); }

  template <class Body>
  void nested(std::uint32_t tag, bool omit_empty, Body&& body) {
    const std::size_t len = sizes_[next_++];
    if (len == 0 && omit_empty) return;
    w_.key(tag, WireType::LengthDelimited);
    w_.varint(len);
    body();
  }

  std::uint8_t* position() const { return w_.position(); }

 private:
  ByteWriter w_;
  const std::vector<std::size_t>& sizes_;
  std::size_t next_ = 0;
};

// The generic walk over any message by its descriptor (declaration order), for either pass.
template <class Pass>
void walk(const google::protobuf::Message& m, Pass& out);
extern template void walk<SizePass>(const google::protobuf::Message&, SizePass&);
extern template void walk<WritePass>(const google::protobuf::Message&, WritePass&);
// One field of `m` the same way.
template <class Pass>
void walk_field(const google::protobuf::Message& m, const google::protobuf::FieldDescriptor* f, Pass& out);
extern template void walk_field<SizePass>(const google::protobuf::Message&,
                                          const google::protobuf::FieldDescriptor*, SizePass&);
extern template void walk_field<WritePass>(const google::protobuf::Message&,
                                           const google::protobuf::FieldDescriptor*, WritePass&);

// Runs `emit(pass)` once to size and once to write into a buffer of exactly that size.
template <class Emit>
Bytes encode_with(Emit&& emit) {
  std::vector<std::size_t> sizes;
  SizePass size(sizes);
  emit(size);
  Bytes out(size.total());
  WritePass write(out.data(), sizes);
  emit(write);
  return out;
}

}  // namespace korva::protobuf_messages
