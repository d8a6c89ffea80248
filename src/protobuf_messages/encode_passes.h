#pragma once

// Internal to the encoders: the two passes of an encode.

#include <google/protobuf/message.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protobuf_messages/bytes.h"
#include "protobuf_messages/wire_format.h"

namespace korva::protobuf_messages {

// The size pass and the write pass run the same walk over the message. The size pass records the body size
// of every nested message, in the order the walk meets them, into a fixed array on the caller's stack; the
// write pass takes them back in that order, so both passes leave out exactly the same fields and an encode
// allocates nothing but its output. A message with more nested bodies than the array holds is still encoded
// exactly: the write pass sizes each body past the array's end again on its own (more work, no allocation).
// A body is a callable taking the pass it runs in, so that it can run in a size pass of its own.
class SizePass final {
 public:
  // Records nothing: only the total.
  SizePass() = default;
  SizePass(std::size_t* sizes, std::size_t capacity) : sizes_(sizes), capacity_(capacity) {}

  void varint(std::uint32_t tag, std::uint64_t v) { total_ += key_len(tag) + varint_len(v); }
  void fixed64(std::uint32_t tag, std::uint64_t) { total_ += key_len(tag) + 8; }
  void fixed32(std::uint32_t tag, std::uint32_t) { total_ += key_len(tag) + 4; }
  void delimited(std::uint32_t tag, std::string_view bytes) { total_ += delimited_len(tag, bytes.size()); }
  // Elements of a packed run.
  void raw_varint(std::uint64_t v) { total_ += varint_len(v); }
  void raw_fixed64(std::uint64_t) { total_ += 8; }
  void raw_fixed32(std::uint32_t) { total_ += 4; }

  // A length-delimited body written by `body(pass)`; with `omit_empty` a body of no bytes is left out whole.
  template <class Body>
  void nested(std::uint32_t tag, bool omit_empty, Body&& body) {
    const std::size_t index = count_++;
    const std::size_t before = total_;
    body(*this);
    const std::size_t len = total_ - before;
    if (index < capacity_) sizes_[index] = len;
    if (len == 0 && omit_empty) {
      count_ = index + 1;  // the write pass skips the body, and with it the bodies nested in it
      return;
    }
    total_ += key_len(tag) + varint_len(len);
  }

  std::size_t total() const { return total_; }
  // How many of the recorded sizes the write pass can take back.
  std::size_t recorded() const { return count_ < capacity_ ? count_ : capacity_; }

 private:
  std::size_t* sizes_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t count_ = 0;
  std::size_t total_ = 0;
};

class WritePass final {
 public:
  WritePass(std::uint8_t* out, const std::size_t* sizes, std::size_t recorded)
      : w_(out), sizes_(sizes), recorded_(recorded) {}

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
    const std::size_t index = next_++;
    const std::size_t len = index < recorded_ ? sizes_[index] : size_again(body);
    if (len == 0 && omit_empty) return;
    w_.key(tag, WireType::LengthDelimited);
    w_.varint(len);
    body(*this);
  }

  std::uint8_t* position() const { return w_.position(); }

 private:
  template <class Body>
  static std::size_t size_again(Body& body) {
    SizePass size;
    body(size);
    return size.total();
  }

  ByteWriter w_;
  const std::size_t* sizes_;
  std::size_t recorded_;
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

// True when the walk reads map field `f` from its generated message's map rather than through reflection.
bool reads_map_directly(const google::protobuf::FieldDescriptor* f);

// Nested bodies whose sizes an encode keeps on its stack (4 KiB on a 64-bit machine; a result payload with
// 500 channels fits).
inline constexpr std::size_t kRecordedSizes = 512;

// Runs `emit(pass)` once to size and once to write into a buffer of exactly that size: one allocation.
template <class Emit>
Bytes encode_with(Emit&& emit) {
  std::size_t sizes[kRecordedSizes];
  SizePass size(sizes, kRecordedSizes);
  emit(size);
  Bytes out(size.total());
  WritePass write(out.data(), sizes, size.recorded());
  emit(write);
  return out;
}

}  // namespace korva::protobuf_messages
