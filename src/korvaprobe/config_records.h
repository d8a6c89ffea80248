#pragma once

// The descriptions (base/fields.h) of the configuration records that live outside the component directories:
// the NATS section and the logging library's records, with the rules of their own value types. The reader
// of the logging records starts from the library's own values for absent keys (its journald defaults with the
// field prefix "QEL"), not from the program's defaults.

#include <type_traits>

#include "base/fields.h"
#include "korvaprobe/nats/config.h"
#include "qel_logger/cli.h"

namespace korva::korvaprobe::nats::config {

struct UrlRule {};             // a NATS server URL (tls:// or nats://)
struct AuthenticationRule {};  // one of the three authentication forms, told apart by their keys

inline auto describe(std::type_identity<Config>) {
  using namespace base::fields;
  return record<Config>("Config", field("url", &Config::url, UrlRule{}),
                        field("authentication", &Config::authentication, AuthenticationRule{}).required(),
                        field("request_timeout", &Config::request_timeout, Seconds{}),
                        field("server_ca", &Config::server_ca, Optional<Path>{}),
                        field("client_name", &Config::client_name, Text{}));
}

}  // namespace korva::korvaprobe::nats::config

namespace korva::qel_logger {

struct LevelRule {};     // a level filter by name or number
struct ByteSizeRule {};  // a byte size as text ("10 MiB") or a number of bytes
struct FilterRule {};    // filter directives, checked and kept as written

namespace console {
inline auto describe(std::type_identity<Config>) {
  using namespace base::fields;
  return record<Config>("Config", field("level", &Config::level, LevelRule{}),
                        field("without_time", &Config::without_time, Flag{}));
}
}  // namespace console

namespace file {
inline auto describe(std::type_identity<Config>) {
  using namespace base::fields;
  return record<Config>("Config", field("level", &Config::level, LevelRule{}),
                        field("directory", &Config::directory, Path{}).required(),
                        field("max_size", &Config::max_size, ByteSizeRule{}),
                        field("max_files_kept", &Config::max_files_kept, NonZeroCount32{}));
}
}  // namespace file

namespace otel {
inline auto describe(std::type_identity<Config>) {
  using namespace base::fields;
  return record<Config>("Config", field("enabled", &Config::enabled, Flag{}).required());
}
}  // namespace otel

namespace journald {
inline auto describe(std::type_identity<Config>) {
  using namespace base::fields;
  return record<Config>("Config", field("level", &Config::level, LevelRule{}),
                        field("field_prefix", &Config::field_prefix, Optional<Text>{}))
      .starting_from(cli::default_field_prefix);
}
}  // namespace journald

inline auto describe(std::type_identity<Config>) {
  using namespace base::fields;
  return record<Config>("Config", field("console", &Config::console, Record{}),
                        field("global_filter", &Config::global_filter, Optional<FilterRule>{}),
                        field("file", &Config::file, Optional<Record>{}),
                        field("otel", &Config::otel, Record{}),
                        field("journald", &Config::journald, Record{}))
      .starting_from(+[] {
        Config c;
        c.journald = cli::default_field_prefix();
        return c;
      });
}

}  // namespace korva::qel_logger
