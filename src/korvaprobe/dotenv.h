#pragma once

// Writes a record as the lines of a .env file: one line per leaf value, named by a prefix and the
// upper-cased keys leading to the value, joined by a separator.

#include <string>
#include <variant>

#include "korvaprobe/serializer.h"

namespace korva::korvaprobe::config {

struct PrefixError {
  enum class Kind { InvalidStart, InvalidCharacter } kind;
  std::size_t position = 0;
  std::string character;
  std::string text() const;
};

struct SeparatorError {
  enum class Kind { Empty, InvalidCharacter } kind;
  std::size_t position = 0;
  std::string character;
  std::string text() const;
};

struct EnvFileSerializerError {
  enum class Kind {
    ValueWithoutKey,
    KeyWithoutValue,
    KeyWithWhitespace,
    InvalidPrefix,
    UnsupportedType,
    Io,
    InvalidUtf8,
    Custom
  };
  Kind kind = Kind::Custom;
  std::string detail;  // the prefix error's text, the type name, the I/O or UTF-8 error, or the message
  std::string text() const;
};

class EnvFileSerializerBuilder {
 public:
  Result<EnvFileSerializerBuilder, PrefixError> with_prefix(std::string_view prefix) const;
  Result<EnvFileSerializerBuilder, SeparatorError> with_separator(std::string_view separator) const;
  // Renders a record that writes itself through `write`.
  template <class Write>
  Result<std::string, EnvFileSerializerError> to_string(Write write) const;

  const std::string& prefix() const { return prefix_; }
  const std::string& separator() const { return separator_; }

 private:
  std::string prefix_;
  std::string separator_ = "__";
};

class EnvFileSerializer final : public Serializer {
 public:
  EnvFileSerializer(std::string prefix, std::string separator);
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

  Result<std::string, EnvFileSerializerError> finish();

 private:
  bool line(const std::string& value);
  bool fail(EnvFileSerializerError e);

  std::string output_;
  std::vector<std::string> keys_;
  std::string separator_;
  std::string prefix_;
  bool expecting_value_ = false;
  std::size_t depth_ = 0;
  std::optional<EnvFileSerializerError> error_;
};

template <class Write>
Result<std::string, EnvFileSerializerError> EnvFileSerializerBuilder::to_string(Write write) const {
  EnvFileSerializer s(prefix_, separator_);
  write(s);
  return s.finish();
}

}  // namespace korva::korvaprobe::config
