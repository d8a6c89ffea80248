/*
 * Encodes elements as length-prefixed entries in one byte buffer and decodes them again. Elements
 * join at the back, encoded in place or copied as ready-made entries, and leave at the front by
 * moving an offset, so what is pending stays one contiguous run.
 */
#include "publisher/packed_entries.h"

#include <cassert>
#include <cstring>

#include "protobuf_messages/wire_format.h"

namespace korva::publisher {
namespace {

// Reads a varint of whole entries written by write_entry_head (never malformed).
std::uint64_t read_varint(const std::uint8_t*& p) {
  std::uint64_t value = 0;
  for (unsigned shift = 0;; shift += 7) {
    const std::uint8_t byte = *p++;
    value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if (byte < 0x80) return value;
  }
}

}  // namespace

std::size_t entry_detail::long_entry_size(ByteView entries) {
  // Skips the one-byte key. A 300-byte body has the length bytes AC 02, read as 44 + (2 << 7), so
  // the entry takes 1 + 2 + 300 = 303 bytes.
  const std::uint8_t* p = entries.data() + 1;
  const auto body = static_cast<std::size_t>(read_varint(p));
  return static_cast<std::size_t>(p - entries.data()) + body;
}

PackedElement entry_element(ByteView entries) {
  const std::uint8_t* p = entries.data() + 1;
  const auto body = static_cast<std::size_t>(read_varint(p));
  const std::uint8_t* body_end = p + body;
  PackedElement element;
  while (p < body_end) {
    const std::uint8_t key = *p++;
    if (key == 0x08) {
      // The low 32 bits of the sign-extended varint give a negative id back.
      element.job_id = static_cast<std::int32_t>(static_cast<std::uint32_t>(read_varint(p)));
    } else {
      const auto size = static_cast<std::size_t>(read_varint(p));
      element.payload.assign(p, p + size);
      p += size;
    }
  }
  return element;
}

void PackedEntries::append(const PackedElement& element) {
  const std::size_t at = bytes_.size();
  bytes_.resize(at + entry_size_of(element.job_id, element.payload.size()));
  std::uint8_t* payload = write_entry_head(bytes_.data() + at, element.job_id, element.payload.size());
  if (!element.payload.empty()) std::memcpy(payload, element.payload.data(), element.payload.size());
  ++count_;
}

void PackedEntries::append_entries(ByteView entries, std::size_t count) {
  bytes_.insert(bytes_.end(), entries.begin(), entries.end());
  count_ += count;
}

void PackedEntries::pop_front(std::size_t count, std::size_t size) {
  assert(count <= count_ && size <= bytes_.size() - begin_);
  count_ -= count;
  // Moves no bytes: with entries of 10 and 12 bytes, the first pop sets begin_ to 10 and the
  // second empties the buffer.
  begin_ += size;
  if (count_ == 0) {
    bytes_.clear();
    begin_ = 0;
  }
}

}  // namespace korva::publisher
