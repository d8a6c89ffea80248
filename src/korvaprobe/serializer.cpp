/*
 * Builds a Value tree from the calls a record makes while writing itself. Open records wait on a
 * stack, each with the key it will take in its parent, and key() parks a name that the next value
 * or nested record uses up. The first error is kept until finish() returns it.
 */
#include "korvaprobe/serializer.h"

#include "base/utf8.h"

namespace korva::korvaprobe::config {

bool write_path(Serializer& s, std::string_view path) {
  if (!is_utf8(path)) return s.custom_error(std::string(kInvalidPathText));
  return s.text(path);
}

bool TreeBuilder::begin_record(std::string_view) {
  // The parent's key is stacked with the new map, because the nested record's own keys will
  // overwrite pending_key_.
  stack_.emplace_back(std::move(pending_key_), Value(Map{}, origin_));
  pending_key_.clear();
  return true;
}

bool TreeBuilder::end_record() {
  auto [key, value] = std::move(stack_.back());
  stack_.pop_back();
  if (stack_.empty()) {
    root_ = std::move(value);
    return true;
  }
  // With its key restored, the closed map is stored like a plain value: a record opened after
  // key("a") ends up under "a" in its parent.
  pending_key_ = std::move(key);
  return put(std::move(value));
}

bool TreeBuilder::key(std::string_view key) {
  pending_key_ = std::string(key);
  return true;
}

bool TreeBuilder::put(Value v) {
  if (stack_.empty()) return custom_error("tried to serialize a value when a key was expected");
  (*stack_.back().second.map())[pending_key_] = std::move(v);
  pending_key_.clear();
  return true;
}

bool TreeBuilder::text(std::string_view value) { return put(Value(std::string(value), origin_)); }
bool TreeBuilder::unsigned_integer(std::uint64_t value) { return put(unsigned_value(value, origin_)); }
bool TreeBuilder::boolean(bool value) { return put(Value(value, origin_)); }
bool TreeBuilder::unit_variant(std::string_view, std::uint32_t, std::string_view variant) {
  return put(Value(std::string(variant), origin_));
}
bool TreeBuilder::newtype_variant(std::string_view, std::uint32_t, std::string_view variant,
                                  std::string_view text) {
  Map m;
  m.emplace(std::string(variant), Value(std::string(text), origin_));
  return put(Value(std::move(m), origin_));
}
bool TreeBuilder::custom_error(std::string message) {
  if (!error_) error_ = std::move(message);
  return false;
}

ReadResult<Value> TreeBuilder::finish() {
  if (error_) {
    ReadError e = ReadError::msg(*error_);
    e.origin = origin_;
    return Err(e);
  }
  // No finished record and no error gives an empty map.
  if (!root_) return Value(Map{}, origin_);
  return std::move(*root_);
}

}  // namespace korva::korvaprobe::config
