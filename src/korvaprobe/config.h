#pragma once

// The whole configuration: its records and built-in defaults, the serialized form shared by the defaults
// layer and the two configuration writers, the single-line debug form with secrets redacted, and the
// readers that turn the merged value tree into the records. Every record is described once
// (base/fields.h, korvaprobe/config_records.h); the three forms are derived from the descriptions
// (korvaprobe/record_io.h).

#include <string>
#include <string_view>
#include <type_traits>

#include "base/fields.h"
#include "korvaprobe/monitoring_endpoint/config.h"
#include "korvaprobe/nats/config.h"
#include "korvaprobe/serializer.h"
#include "korvaprobe/value.h"
#include "momo_source/config.h"
#include "probe/config.h"
#include "publisher/config.h"
#include "qel_logger/cli.h"
#include "scheduler/config.h"

namespace korva::korvaprobe::config {

// The logging section's defaults: console at info without time stamps, the logging library's journald
// level with this program's field prefix.
qel_logger::Config default_logging();

struct Config {
  probe::Config probe;
  nats::config::Config nats;
  momo_source::Config momo;
  scheduler::Config scheduler;
  qel_logger::Config logging = default_logging();
  publisher::Config job_data_publisher;
  publisher::Config fastlane_publisher{.channel_size = 10000};
  monitoring_endpoint::Config observability;

  // The built-in defaults: the value of a fresh record.
  static Config defaults();
};

// The whole configuration described like its sections; the probe keys stand at the top level.
inline auto describe(std::type_identity<Config>) {
  using namespace base::fields;
  return record<Config>("Config", field("probe", &Config::probe, Spliced{}),
                        field("nats", &Config::nats, Record{}), field("momo", &Config::momo, Record{}),
                        field("scheduler", &Config::scheduler, Record{}),
                        field("logging", &Config::logging, Record{}),
                        field("job_data_publisher", &Config::job_data_publisher, Record{}),
                        field("fastlane_publisher", &Config::fastlane_publisher, Record{}),
                        field("observability", &Config::observability, Record{}));
}

// Writes the configuration as one unnamed map: the probe keys at the top level, then the sections.
bool serialize(const Config& config, Serializer& out);

// Writes the interface as its serialized enumeration: a unit variant, or "custom" carrying the address.
bool write_interface(Serializer& out, const monitoring_endpoint::NetworkInterface& interface);

// The single-line debug form; the access key, the NATS user name and password, the NKey seed and a
// password inside the NATS URL print as "<redacted>".
std::string format_config_debug(const Config& config);

// Reads the configuration from the merged value tree.
ReadResult<Config> read_config(const Value& root);

// Value readers shared with the loader and the tests.
ReadResult<Duration> duration_seconds(const Value& v);
ReadResult<std::optional<std::string>> deserialize_optional_path(const Value& v);
ReadResult<monitoring_endpoint::NetworkInterface> deserialize_interface(const Value& v);
ReadResult<Url> deserialize_nats_url(const Value& v);
ReadResult<qel_logger::Config> read_logging(const Value& v);

// The interface text rule shared by the configuration and the command line. On failure, `message` is
// the command line's rendering; `error` the reader's.
struct InterfaceError {
  ReadError error;
  std::string message;
};
Result<monitoring_endpoint::NetworkInterface, InterfaceError> interface_from_text(std::string_view text);

std::string duration_debug(const Duration& d);

}  // namespace korva::korvaprobe::config
