#pragma once

// The operations through which a record writes itself: the value-tree builder (configuration layers), the
// YAML writer and the dotenv writer implement them. A false result means the writer failed; the record
// stops writing and the writer keeps the error.

#include <cstdint>
#include <string>
#include <string_view>

#include "korvaprobe/value.h"

namespace korva::korvaprobe::config {

class Serializer {
 public:
  virtual ~Serializer() = default;
  // A named record, or the root map (empty name). Its fields follow as key/value pairs.
  virtual bool begin_record(std::string_view name) = 0;
  virtual bool end_record() = 0;
  virtual bool key(std::string_view key) = 0;
  virtual bool text(std::string_view value) = 0;
  virtual bool unsigned_integer(std::uint64_t value) = 0;
  virtual bool boolean(bool value) = 0;
  virtual bool unit_variant(std::string_view enum_name, std::uint32_t index, std::string_view variant) = 0;
  virtual bool newtype_variant(std::string_view enum_name, std::uint32_t index, std::string_view variant,
                               std::string_view text) = 0;
  // The writer of a value reports a message of its own.
  virtual bool custom_error(std::string message) = 0;
};

inline constexpr std::string_view kInvalidPathText = "path contains invalid UTF-8 characters";

// Writes a path as text; a path that is not valid UTF-8 cannot be written.
bool write_path(Serializer& s, std::string_view path);

// Builds a value tree; every node gets the origin.
class TreeBuilder final : public Serializer {
 public:
  explicit TreeBuilder(Origin origin) : origin_(origin) {}
  bool begin_record(std::string_view name) override;
  bool end_record() override;
  bool key(std::string_view key) override;
  bool text(std::string_view value) override;
  bool unsigned_integer(std::uint64_t value) override;
  bool boolean(bool value) override;
  bool unit_variant(std::string_view enum_name, std::uint32_t index, std::string_view variant) override;
  bool newtype_variant(std::string_view enum_name, std::uint32_t index, std::string_view variant,
                       std::string_view text) override;
  bool custom_error(std::string message) override;

  // The finished tree, or the error.
  ReadResult<Value> finish();

 private:
  bool put(Value v);

  Origin origin_;
  std::vector<std::pair<std::string, Value>> stack_;  // open records with the key they stand under
  std::string pending_key_;
  std::optional<Value> root_;
  std::optional<std::string> error_;
};

}  // namespace korva::korvaprobe::config
