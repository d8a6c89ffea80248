#pragma once

// PackedBatch entries in their wire form, back to back as a batch holds them. A publisher keeps the elements
// it received and has not yet published this way, so that a batch is one copy of a run of bytes, and the
// fast lane's queue stores its elements this way already.
//
//   PackedEntries pending;
//   pending.append(PackedElement{7, payload});                // encodes one entry
//   std::size_t size = entry_size(pending.bytes());          // bytes of the front entry
//   pending.pop_front(1, size);
//
// An entry is the batch's field 1 (key, length) around the element's job id (when not 0, as the varint of
// its sign extension) and payload (when not empty), exactly as encode_packed_batch writes it.

#include <cstddef>
#include <cstdint>

#include "protobuf_messages/bytes.h"
#include "protobuf_messages/packed_element.h"
#include "protobuf_messages/wire_format.h"

namespace korva::publisher {

using protobuf_messages::Bytes;
using protobuf_messages::ByteView;
using protobuf_messages::PackedElement;

namespace entry_detail {
inline constexpr std::uint32_t kEntriesTag = 1;
inline constexpr std::uint32_t kJobIdTag = 1;
inline constexpr std::uint32_t kPayloadTag = 2;

inline std::size_t body_size(std::int32_t job_id, std::size_t payload_size) {
  using namespace protobuf_messages;
  std::size_t n = 0;
  if (job_id != 0) n += key_len(kJobIdTag) + varint_len(sign_extended(job_id));
  if (payload_size != 0) n += delimited_len(kPayloadTag, payload_size);
  return n;
}
}  // namespace entry_detail

// Bytes of the entry of an element with this job id and payload size. Inline: it is on every module call.
inline std::size_t entry_size_of(std::int32_t job_id, std::size_t payload_size) {
  return protobuf_messages::delimited_len(entry_detail::kEntriesTag,
                                          entry_detail::body_size(job_id, payload_size));
}

// Writes the entry's key, length, job id and the payload's key and length (all of the entry but the payload
// bytes) and returns where the payload goes. `out` has room for entry_size_of(job_id, payload_size) bytes.
inline std::uint8_t* write_entry_head(std::uint8_t* out, std::int32_t job_id, std::size_t payload_size) {
  using namespace protobuf_messages;
  using namespace entry_detail;
  ByteWriter w(out);
  w.key(kEntriesTag, WireType::LengthDelimited);
  w.varint(body_size(job_id, payload_size));
  if (job_id != 0) {
    w.key(kJobIdTag, WireType::Varint);
    w.varint(sign_extended(job_id));
  }
  if (payload_size != 0) {
    w.key(kPayloadTag, WireType::LengthDelimited);
    w.varint(payload_size);
  }
  return w.position();
}

namespace entry_detail {
// entry_size for an entry of any length.
std::size_t long_entry_size(ByteView entries);
}  // namespace entry_detail

// Bytes of the entry at the front of `entries`, which holds whole entries. Inline for an entry whose body is
// under 128 bytes (its length one byte), as nearly every result's is: the receiver and the packer walk the
// entries one by one.
inline std::size_t entry_size(ByteView entries) {
  const std::uint8_t length = entries.data()[1];
  if (length < 0x80) [[likely]]
    return 2 + std::size_t{length};
  return entry_detail::long_entry_size(entries);
}

// The element of the entry at the front of `entries`, decoded again.
PackedElement entry_element(ByteView entries);

class PackedEntries {
 public:
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // All entries, front first.
  ByteView bytes() const { return ByteView(bytes_.data() + begin_, bytes_.size() - begin_); }

  void append(const PackedElement& element);
  // Whole entries encoded before, `count` of them.
  void append_entries(ByteView entries, std::size_t count);
  // Forgets the first `count` entries, which take `size` bytes.
  void pop_front(std::size_t count, std::size_t size);
  void reserve(std::size_t bytes) { bytes_.reserve(bytes); }

 private:
  Bytes bytes_;
  std::size_t begin_ = 0;
  std::size_t count_ = 0;
};

}  // namespace korva::publisher
