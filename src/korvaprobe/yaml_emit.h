#pragma once

// Writes a record as one YAML document of block mappings, two spaces per level. Texts are written so that
// they read back as the same texts: plain where YAML allows it, single-quoted where a plain scalar would
// read as null, a boolean or a number, double-quoted with escapes where control characters occur, and as
// a literal block when they hold line breaks.

#include <optional>
#include <string>

#include "korvaprobe/serializer.h"

namespace korva::korvaprobe::config {

class YamlEmitter final : public Serializer {
 public:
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

  // The finished text, or the writer's error message.
  Result<std::string, std::string> finish();

 private:
  bool scalar_line(const std::string& rendered);
  std::string indent() const;

  std::string out_;
  std::string pending_key_;
  struct Level {
    std::size_t fields = 0;
  };
  std::vector<Level> levels_;
  std::optional<std::string> error_;
};

// A text as a YAML scalar at the given indentation of its key.
std::string yaml_scalar(std::string_view text, std::size_t indent);

}  // namespace korva::korvaprobe::config
