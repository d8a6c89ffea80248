#include "korvaprobe/config.h"

#include <arpa/inet.h>

#include <cctype>
#include <functional>

#include "qel_logger/filter.h"

namespace korva::korvaprobe {

namespace monitoring_endpoint {

std::string IpAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

std::optional<IpAddress> IpAddress::parse(const std::string& text) {
  IpAddress a;
  if (inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) return a;
  a.v6 = true;
  if (inet_pton(AF_INET6, text.c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

}  // namespace monitoring_endpoint

namespace config {

using monitoring_endpoint::NetworkInterface;

Config Config::defaults() {
  Config c;
  c.probe = probe::Config{};
  c.nats = nats::config::Config{};
  c.momo = momo_source::Config{};
  c.scheduler = scheduler::Config{};
  const qel_logger::journald::Config journald = qel_logger::cli::default_field_prefix();
  c.logging.console = {qel_logger::LevelFilter::Info, true};
  c.logging.journald = {journald.level, std::string("KORVAPROBE")};
  c.job_data_publisher = publisher::Config{1000000, 1000, Duration::seconds(5)};
  c.fastlane_publisher = publisher::Config{10000, 1000, Duration::seconds(5)};
  c.observability = monitoring_endpoint::Config{};
  return c;
}

// ---------------------------------------------------------------------------------------------------
// Serialized form

namespace {

struct Writer {
  Serializer& s;
  bool ok = true;

  Writer& record(std::string_view name) {
    ok = ok && s.begin_record(name);
    return *this;
  }
  Writer& end() {
    ok = ok && s.end_record();
    return *this;
  }
  Writer& text(std::string_view key, std::string_view v) {
    ok = ok && s.key(key) && s.text(v);
    return *this;
  }
  Writer& path(std::string_view key, std::string_view v) {
    ok = ok && s.key(key) && write_path(s, v);
    return *this;
  }
  Writer& count(std::string_view key, std::uint64_t v) {
    ok = ok && s.key(key) && s.unsigned_integer(v);
    return *this;
  }
  Writer& seconds(std::string_view key, const Duration& d) { return count(key, d.rounded_seconds()); }
  Writer& flag(std::string_view key, bool v) {
    ok = ok && s.key(key) && s.boolean(v);
    return *this;
  }
  Writer& key(std::string_view k) {
    ok = ok && s.key(k);
    return *this;
  }
};

void write_authentication(Writer& w, const nats::Authentication& a) {
  w.record("Authentication");
  if (auto* up = std::get_if<nats::UserPassword>(&a)) {
    w.text("user", up->user).text("password", up->password);
  } else if (auto* nk = std::get_if<nats::NKey>(&a)) {
    w.text("seed", nk->seed);
  } else {
    w.path("path", std::get<nats::CredentialsFile>(a).path);
  }
  w.end();
}

void write_logging(Writer& w, const qel_logger::Config& l) {
  using qel_logger::level_filter_name;
  w.record("Config");
  w.key("console").record("Config");
  w.text("level", level_filter_name(l.console.level)).flag("without_time", l.console.without_time).end();
  if (l.global_filter) w.text("global_filter", *l.global_filter);
  if (l.file) {
    w.key("file").record("Config");
    w.text("level", level_filter_name(l.file->level))
        .path("directory", l.file->directory)
        .text("max_size", qel_logger::byte_size_text(l.file->max_size))
        .count("max_files_kept", l.file->max_files_kept)
        .end();
  }
  w.key("otel").record("Config").flag("enabled", l.otel.enabled).end();
  w.key("journald").record("Config").text("level", level_filter_name(l.journald.level));
  if (l.journald.field_prefix) w.text("field_prefix", *l.journald.field_prefix);
  w.end();
  w.end();
}

void write_publisher(Writer& w, const publisher::Config& p) {
  w.record("Config")
      .count("channel_size", p.channel_size)
      .count("maximum_messages_per_pack", p.maximum_messages_per_pack)
      .seconds("retry_publication_delay", p.retry_publication_delay)
      .end();
}

}  // namespace

bool write_interface(Serializer& s, const NetworkInterface& i) {
  switch (i.kind) {
    case NetworkInterface::Kind::Custom:
      return s.newtype_variant("NetworkInterface", 0, "custom", i.address.text());
    case NetworkInterface::Kind::Localhost:
      return s.unit_variant("NetworkInterface", 1, "localhost");
    case NetworkInterface::Kind::AllInterfaces:
      break;
  }
  return s.unit_variant("NetworkInterface", 2, "allinterfaces");
}

bool serialize(const Config& c, Serializer& out) {
  Writer w{out};
  w.record("");
  w.text("id", c.probe.id.hyphenated()).text("access_key", c.probe.access_key).text("name", c.probe.name);
  w.seconds("max_scheduling_delay", c.probe.max_scheduling_delay)
      .seconds("heartbeat_interval", c.probe.heartbeat_interval);
  if (c.probe.channel_capacity) w.count("channel_capacity", *c.probe.channel_capacity);
  w.flag("slim", c.probe.slim);

  w.key("nats").record("Config").text("url", c.nats.url.text()).key("authentication");
  write_authentication(w, c.nats.authentication);
  w.seconds("request_timeout", c.nats.request_timeout);
  if (c.nats.server_ca) w.path("server_ca", *c.nats.server_ca);
  w.text("client_name", c.nats.client_name).end();

  w.key("momo").record("Config").path("dir", c.momo.dir).seconds("timeout", c.momo.timeout);
  w.count("channel_size", c.momo.channel_size).end();
  w.key("scheduler").record("Config").count("channel_size", c.scheduler.channel_size).end();
  w.key("logging");
  write_logging(w, c.logging);
  w.key("job_data_publisher");
  write_publisher(w, c.job_data_publisher);
  w.key("fastlane_publisher");
  write_publisher(w, c.fastlane_publisher);

  w.key("observability").record("Config").flag("enable_endpoint", c.observability.enable_endpoint);
  w.key("endpoint").record("Endpoint").key("interface");
  w.ok = w.ok && write_interface(out, c.observability.endpoint.interface);
  w.count("port", c.observability.endpoint.port).end();
  w.seconds("process_check_interval", c.observability.process_check_interval).end();
  w.end();
  return w.ok;
}

// ---------------------------------------------------------------------------------------------------
// Debug form

std::string duration_debug(const Duration& d) {
  if (d.is_zero()) return "0ns";
  auto with_fraction = [](std::uint64_t whole, std::uint64_t frac, int digits, const char* unit) {
    std::string out = std::to_string(whole);
    if (frac != 0) {
      std::string f = std::to_string(frac);
      f.insert(0, static_cast<std::size_t>(digits) - f.size(), '0');
      while (f.back() == '0') f.pop_back();
      out += "." + f;
    }
    return out + unit;
  };
  if (d.secs > 0) return with_fraction(d.secs, d.nanos, 9, "s");
  if (d.nanos >= 1000000) return with_fraction(d.nanos / 1000000, d.nanos % 1000000, 6, "ms");
  if (d.nanos >= 1000) return with_fraction(d.nanos / 1000, d.nanos % 1000, 3, "µs");
  return std::to_string(d.nanos) + "ns";
}

namespace {

std::string interface_debug(const NetworkInterface& i) {
  switch (i.kind) {
    case NetworkInterface::Kind::Custom:
      return "Custom(" + i.address.text() + ")";
    case NetworkInterface::Kind::Localhost:
      return "Localhost";
    case NetworkInterface::Kind::AllInterfaces:
      break;
  }
  return "AllInterfaces";
}

template <class T, class F>
std::string optional_debug(const std::optional<T>& v, F f) {
  return v ? "Some(" + f(*v) + ")" : "None";
}

std::string publisher_debug(const publisher::Config& p) {
  return "Config { channel_size: " + std::to_string(p.channel_size) +
         ", maximum_messages_per_pack: " + std::to_string(p.maximum_messages_per_pack) +
         ", retry_publication_delay: " + duration_debug(p.retry_publication_delay) + " }";
}

std::string logging_debug(const qel_logger::Config& l) {
  using qel_logger::level_filter_debug;
  std::string file = optional_debug(l.file, [](const qel_logger::file::Config& f) {
    return "Config { level: " + level_filter_debug(f.level) + ", directory: " + debug_quoted(f.directory) +
           ", max_size: Byte(" + std::to_string(f.max_size.bytes) +
           "), max_files_kept: " + std::to_string(f.max_files_kept) + " }";
  });
  return "Config { console: Config { level: " + level_filter_debug(l.console.level) +
         ", without_time: " + (l.console.without_time ? "true" : "false") +
         " }, global_filter: " + optional_debug(l.global_filter, debug_quoted) + ", file: " + file +
         ", otel: Config { enabled: " + (l.otel.enabled ? "true" : "false") +
         " }, journald: Config { level: " + level_filter_debug(l.journald.level) +
         ", field_prefix: " + optional_debug(l.journald.field_prefix, debug_quoted) + " } }";
}

}  // namespace

std::string format_config_debug(const Config& c) {
  const auto& p = c.probe;
  std::string out = "Config { probe: Config { id: " + p.id.hyphenated() +
                    ", access_key: \"<redacted>\", name: " + debug_quoted(p.name) +
                    ", max_scheduling_delay: " + duration_debug(p.max_scheduling_delay) +
                    ", heartbeat_interval: " + duration_debug(p.heartbeat_interval) + ", channel_capacity: " +
                    optional_debug(p.channel_capacity, [](Count n) { return std::to_string(n); }) + " }";
  out += ", nats: Config { url: " + c.nats.url.debug() +
         ", authentication: " + nats::authentication_debug(c.nats.authentication) +
         ", request_timeout: " + duration_debug(c.nats.request_timeout) +
         ", server_ca: " + optional_debug(c.nats.server_ca, debug_quoted) +
         ", client_name: " + debug_quoted(c.nats.client_name) + " }";
  out += ", momo: Config { dir: " + debug_quoted(c.momo.dir) +
         ", timeout: " + duration_debug(c.momo.timeout) +
         ", channel_size: " + std::to_string(c.momo.channel_size) + " }";
  out += ", scheduler: Config { channel_size: " + std::to_string(c.scheduler.channel_size) + " }";
  out += ", logging: " + logging_debug(c.logging);
  out += ", job_data_publisher: " + publisher_debug(c.job_data_publisher);
  out += ", fastlane_publisher: " + publisher_debug(c.fastlane_publisher);
  const auto& o = c.observability;
  out += ", observability: Config { enable_endpoint: " + std::string(o.enable_endpoint ? "true" : "false") +
         ", endpoint: Endpoint { interface: " + interface_debug(o.endpoint.interface) +
         ", port: " + std::to_string(o.endpoint.port) +
         " }, process_check_interval: " + duration_debug(o.process_check_interval) + " } }";
  return out;
}

// ---------------------------------------------------------------------------------------------------
// Readers

namespace {

constexpr std::uint64_t kMaxCount = 0xFFFFFFFFull;

ReadResult<std::string> read_text(const Value& v, const char* expected = "a string") {
  if (const std::string* s = v.text()) return *s;
  return Err(ReadError::invalid_type(v, expected));
}

ReadResult<bool> read_flag(const Value& v) {
  if (const bool* b = v.boolean()) return *b;
  return Err(ReadError::invalid_type(v, "a boolean"));
}

ReadResult<std::uint64_t> read_unsigned(const Value& v, std::uint64_t min, std::uint64_t max,
                                        const char* expected) {
  const Integer* i = v.integer();
  if (!i) return Err(ReadError::invalid_type(v, expected));
  if (i->negative || i->magnitude < min || i->magnitude > max) {
    std::string found = v.describe();
    return Err(ReadError::invalid_value(found, expected));
  }
  return i->magnitude;
}

ReadResult<Count> read_count(const Value& v, bool nonzero) {
  auto n = read_unsigned(v, nonzero ? 1 : 0, kMaxCount, nonzero ? "a nonzero usize" : "usize");
  if (!n) return Err(n.error());
  return static_cast<Count>(*n);
}

ReadResult<std::uint16_t> read_port(const Value& v) {
  auto n = read_unsigned(v, 0, 65535, "u16");
  if (!n) return Err(n.error());
  return static_cast<std::uint16_t>(*n);
}

ReadResult<Uuid> read_probe_id(const Value& v) {
  const std::string* s = v.text();
  if (!s) return Err(ReadError::invalid_type(v, "a UUID string"));
  auto id = Uuid::parse(*s);
  if (!id) return Err(ReadError::msg("UUID parsing failed: " + id.error()));
  return *id;
}

// One key of a record: how its value is read and what an absent key yields.
struct FieldRule {
  std::string_view key;
  std::function<std::optional<ReadError>(const Value&)> read;
  std::function<void()> absent;  // empty for a required key
};

// Reads a record from a map (by key), an array (by position) or fails for any other node.
std::optional<ReadError> read_record(const Value& node, std::string_view name,
                                     const std::vector<FieldRule>& rules) {
  const std::string expected = "struct " + std::string(name);
  if (const Map* m = node.map()) {
    std::vector<bool> met(rules.size(), false);
    for (const auto& [key, value] : *m) {
      for (std::size_t i = 0; i < rules.size(); ++i) {
        if (rules[i].key != key) continue;
        met[i] = true;
        if (auto e = rules[i].read(value)) return e->under(key, value.origin);
      }
    }
    for (std::size_t i = 0; i < rules.size(); ++i) {
      if (met[i]) continue;
      if (!rules[i].absent) {
        ReadError e = ReadError::missing_field(std::string(rules[i].key));
        e.origin = node.origin;
        return e;
      }
      rules[i].absent();
    }
    return std::nullopt;
  }
  if (const Array* a = node.array()) {
    for (std::size_t i = 0; i < rules.size(); ++i) {
      if (i < a->size()) {
        if (auto e = rules[i].read((*a)[i])) return e->under(std::to_string(i), (*a)[i].origin);
        continue;
      }
      if (!rules[i].absent) {
        ReadError e = ReadError::invalid_length(i, expected + " with " + std::to_string(rules.size()) +
                                                       (rules.size() == 1 ? " element" : " elements"));
        e.origin = node.origin;
        return e;
      }
      rules[i].absent();
    }
    return std::nullopt;
  }
  ReadError e = ReadError::invalid_type(node, expected);
  e.origin = node.origin;
  return e;
}

// Adapts a value reader that yields a result into a rule that stores it.
template <class T, class F>
std::function<std::optional<ReadError>(const Value&)> into(T& target, F reader) {
  return [&target, reader](const Value& v) -> std::optional<ReadError> {
    auto r = reader(v);
    if (!r) return r.error();
    target = std::move(*r);
    return std::nullopt;
  };
}

template <class T>
std::function<void()> set_to(T& target, T value) {
  return [&target, value] { target = value; };
}

auto text_reader = [](const Value& v) { return read_text(v); };
auto path_reader = [](const Value& v) { return read_text(v, "path string"); };
auto flag_reader = [](const Value& v) { return read_flag(v); };
auto nonzero_reader = [](const Value& v) { return read_count(v, true); };
auto seconds_reader = [](const Value& v) { return duration_seconds(v); };

ReadResult<nats::config::Config> read_nats(const Value& node) {
  nats::config::Config c;
  std::vector<FieldRule> rules{
      {"url", into(c.url, [](const Value& v) { return deserialize_nats_url(v); }),
       set_to(c.url, nats::config::default_url())},
      {"authentication",
       into(c.authentication, [](const Value& v) { return nats::deserialize_authentication(v); }),
       {}},
      {"request_timeout", into(c.request_timeout, seconds_reader),
       set_to(c.request_timeout, Duration::seconds(15))},
      {"server_ca", into(c.server_ca, [](const Value& v) { return deserialize_optional_path(v); }),
       set_to(c.server_ca, std::optional<std::string>())},
      {"client_name", into(c.client_name, text_reader),
       set_to(c.client_name, std::string(nats::config::kDefaultClientName))},
  };
  if (auto e = read_record(node, "Config", rules)) return Err(*e);
  return c;
}

ReadResult<momo_source::Config> read_momo(const Value& node) {
  momo_source::Config c;
  const momo_source::Config d;
  std::vector<FieldRule> rules{
      {"dir", into(c.dir, path_reader), set_to(c.dir, d.dir)},
      {"timeout", into(c.timeout, seconds_reader), set_to(c.timeout, d.timeout)},
      {"channel_size", into(c.channel_size, nonzero_reader), set_to(c.channel_size, d.channel_size)},
  };
  if (auto e = read_record(node, "Config", rules)) return Err(*e);
  return c;
}

ReadResult<scheduler::Config> read_scheduler(const Value& node) {
  scheduler::Config c;
  std::vector<FieldRule> rules{
      {"channel_size", into(c.channel_size, nonzero_reader), set_to<Count>(c.channel_size, 1024)}};
  if (auto e = read_record(node, "Config", rules)) return Err(*e);
  return c;
}

ReadResult<publisher::Config> read_publisher(const Value& node) {
  publisher::Config c;
  std::vector<FieldRule> rules{
      {"channel_size", into(c.channel_size, nonzero_reader), {}},
      // A pack of at most zero messages could never send anything.
      {"maximum_messages_per_pack", into(c.maximum_messages_per_pack, nonzero_reader),
       set_to<Count>(c.maximum_messages_per_pack, 1000)},
      {"retry_publication_delay", into(c.retry_publication_delay, seconds_reader),
       set_to(c.retry_publication_delay, Duration::seconds(5))},
  };
  if (auto e = read_record(node, "Config", rules)) return Err(*e);
  return c;
}

ReadResult<monitoring_endpoint::Endpoint> read_endpoint(const Value& node) {
  monitoring_endpoint::Endpoint c;
  std::vector<FieldRule> rules{
      {"interface", into(c.interface, [](const Value& v) { return deserialize_interface(v); }),
       set_to(c.interface, NetworkInterface{})},
      {"port", into(c.port, [](const Value& v) { return read_port(v); }),
       set_to<std::uint16_t>(c.port, 23562)},
  };
  if (auto e = read_record(node, "Endpoint", rules)) return Err(*e);
  return c;
}

ReadResult<monitoring_endpoint::Config> read_observability(const Value& node) {
  monitoring_endpoint::Config c;
  std::vector<FieldRule> rules{
      {"enable_endpoint", into(c.enable_endpoint, flag_reader), set_to(c.enable_endpoint, true)},
      {"endpoint", into(c.endpoint, read_endpoint), set_to(c.endpoint, monitoring_endpoint::Endpoint{})},
      {"process_check_interval", into(c.process_check_interval, seconds_reader),
       set_to(c.process_check_interval, Duration::seconds(10))},
  };
  if (auto e = read_record(node, "Config", rules)) return Err(*e);
  return c;
}

// Logging section.

ReadResult<qel_logger::LevelFilter> read_level(const Value& v) {
  const std::string* s = v.text();
  if (!s) return Err(ReadError::invalid_type(v, "a string"));
  auto level = qel_logger::parse_level_filter(*s);
  if (!level) return Err(ReadError::msg(level.error()));
  return *level;
}

ReadResult<qel_logger::ByteSize> read_byte_size(const Value& v) {
  static const std::string kExpected =
      "a string such as \"123\", \"123KiB\", \"50.84 MB\", or a positive integer smaller than "
      "18446744073709551616";
  if (const std::string* s = v.text()) {
    auto size = qel_logger::parse_byte_size(*s);
    if (!size) return Err(ReadError::msg(size.error()));
    return *size;
  }
  const Integer* i = v.integer();
  if (!i || i->negative) return Err(ReadError::invalid_type(v, kExpected));
  return qel_logger::ByteSize{i->magnitude};
}

ReadResult<std::optional<std::string>> read_global_filter(const Value& v) {
  if (v.is_null()) return std::optional<std::string>();
  const std::string* s = v.text();
  if (!s) return Err(ReadError::invalid_type(v, "a string"));
  auto parsed = qel_logger::parse_filter(*s);
  if (!parsed) return Err(ReadError::msg(parsed.error()));
  return std::optional<std::string>(*s);
}

ReadResult<qel_logger::console::Config> read_console(const Value& node) {
  qel_logger::console::Config c;
  std::vector<FieldRule> rules{
      {"level", into(c.level, read_level), set_to(c.level, qel_logger::LevelFilter::Off)},
      {"without_time", into(c.without_time, flag_reader), set_to(c.without_time, false)},
  };
  if (auto e = read_record(node, "Config", rules)) return Err(*e);
  return c;
}

ReadResult<std::optional<qel_logger::file::Config>> read_file(const Value& node) {
  if (node.is_null()) return std::optional<qel_logger::file::Config>();
  qel_logger::file::Config c;
  std::vector<FieldRule> rules{
      {"level", into(c.level, read_level), set_to(c.level, qel_logger::LevelFilter::Info)},
      {"directory", into(c.directory, path_reader), {}},
      {"max_size", into(c.max_size, read_byte_size), set_to(c.max_size, qel_logger::ByteSize{10000000})},
      {"max_files_kept", into(c.max_files_kept, nonzero_reader), set_to<Count>(c.max_files_kept, 5)},
  };
  if (auto e = read_record(node, "Config", rules)) return Err(*e);
  return std::optional<qel_logger::file::Config>(c);
}

ReadResult<qel_logger::otel::Config> read_otel(const Value& node) {
  qel_logger::otel::Config c;
  std::vector<FieldRule> rules{{"enabled", into(c.enabled, flag_reader), {}}};
  if (auto e = read_record(node, "Config", rules)) return Err(*e);
  return c;
}

ReadResult<std::optional<std::string>> read_optional_text(const Value& v) {
  if (v.is_null()) return std::optional<std::string>();
  auto s = read_text(v);
  if (!s) return Err(s.error());
  return std::optional<std::string>(*s);
}

ReadResult<qel_logger::journald::Config> read_journald(const Value& node) {
  const qel_logger::journald::Config d = qel_logger::cli::default_field_prefix();
  qel_logger::journald::Config c;
  std::vector<FieldRule> rules{
      {"level", into(c.level, read_level), set_to(c.level, d.level)},
      {"field_prefix", into(c.field_prefix, read_optional_text), set_to(c.field_prefix, d.field_prefix)},
  };
  if (auto e = read_record(node, "Config", rules)) return Err(*e);
  return c;
}

}  // namespace

ReadResult<qel_logger::Config> read_logging(const Value& node) {
  qel_logger::Config c;
  std::vector<FieldRule> rules{
      {"console", into(c.console, read_console), set_to(c.console, qel_logger::console::Config{})},
      {"global_filter", into(c.global_filter, read_global_filter),
       set_to(c.global_filter, std::optional<std::string>())},
      {"file", into(c.file, read_file), set_to(c.file, std::optional<qel_logger::file::Config>())},
      {"otel", into(c.otel, read_otel), set_to(c.otel, qel_logger::otel::Config{})},
      {"journald", into(c.journald, read_journald),
       set_to(c.journald, qel_logger::cli::default_field_prefix())},
  };
  if (auto e = read_record(node, "Config", rules)) return Err(*e);
  return c;
}

ReadResult<Duration> duration_seconds(const Value& v) {
  const Integer* i = v.integer();
  if (!i) return Err(ReadError::invalid_type(v, "u64"));
  if (i->negative) return Err(ReadError::invalid_value(v.describe(), "u64"));
  return Duration::seconds(i->magnitude);
}

ReadResult<std::optional<std::string>> deserialize_optional_path(const Value& v) {
  if (v.is_null()) return std::optional<std::string>();
  auto s = read_text(v, "path string");
  if (!s) return Err(s.error());
  if (s->empty()) return std::optional<std::string>();
  return std::optional<std::string>(*s);
}

ReadResult<Url> deserialize_nats_url(const Value& v) {
  auto s = read_text(v);
  if (!s) return Err(s.error());
  auto url = nats::parse_nats_url(*s);
  if (!url) return Err(ReadError::msg(std::string(nats::nats_url_error_text(url.error()))));
  return *url;
}

namespace {

bool is_unicode_space(std::string_view s, std::size_t i, std::size_t* len) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
    *len = 1;
    return true;
  }
  static constexpr std::string_view kWide[] = {
      "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
      "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  for (std::string_view w : kWide) {
    if (s.substr(i, w.size()) == w) {
      *len = w.size();
      return true;
    }
  }
  return false;
}

std::string strip_unicode_space(std::string_view s) {
  std::size_t len = 0;
  while (!s.empty() && is_unicode_space(s, 0, &len)) s.remove_prefix(len);
  while (!s.empty()) {
    bool stripped = false;
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      if (is_unicode_space(s, s.size() - n, &len) && len == n) {
        s.remove_suffix(n);
        stripped = true;
        break;
      }
    }
    if (!stripped) break;
  }
  return std::string(s);
}

}  // namespace

Result<NetworkInterface, InterfaceError> interface_from_text(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  constexpr std::string_view kMarker = "!custom";
  constexpr std::string_view kExpected = "expected a valid network interface, like 10.10.10.10";
  if (lower.rfind(kMarker, 0) == 0) {
    const std::string rest = lower.substr(kMarker.size());
    if (auto ip = monitoring_endpoint::IpAddress::parse(strip_unicode_space(rest))) {
      return NetworkInterface{NetworkInterface::Kind::Custom, *ip};
    }
    ReadError e = ReadError::invalid_value("string " + debug_quoted(rest), std::string(kExpected));
    return Err(InterfaceError{e, "invalid value: " + rest + ", expected " + std::string(kExpected)});
  }
  if (auto ip = monitoring_endpoint::IpAddress::parse(lower))
    return NetworkInterface{NetworkInterface::Kind::Custom, *ip};
  if (lower == "localhost") return NetworkInterface{NetworkInterface::Kind::Localhost, {}};
  if (lower == "allinterfaces") return NetworkInterface{NetworkInterface::Kind::AllInterfaces, {}};
  ReadError e = ReadError::of_kind(ReadError::Kind::UnknownVariant);
  e.message = lower;
  e.expected = "one of `allinterfaces`, `localhost`, `!custom`";
  return Err(InterfaceError{
      e, "unknown variant `" + lower + "`, expected one of `allinterfaces`, `localhost`, `!custom`"});
}

ReadResult<NetworkInterface> deserialize_interface(const Value& v) {
  // The serialized form of a custom address (a one-entry map from "custom" to the address, as the command
  // line and a "!custom" tag in YAML give it) reads back like the marked text.
  if (const Map* m = v.map();
      m && m->size() == 1 && m->begin()->first == "custom" && m->begin()->second.text()) {
    auto r = interface_from_text("!custom " + *m->begin()->second.text());
    if (!r) return Err(r.error().error);
    return *r;
  }
  const std::string* s = v.text();
  if (!s) return Err(ReadError::invalid_type(v, "a string"));
  auto r = interface_from_text(*s);
  if (!r) return Err(r.error().error);
  return *r;
}

ReadResult<Config> read_config(const Value& root) {
  const Map* m = root.map();
  if (!m) {
    ReadError e = ReadError::invalid_type(root, "struct Config");
    e.origin = root.origin;
    return Err(e);
  }
  Config c = Config::defaults();
  std::vector<std::pair<std::string, const Value*>> held_back;
  auto section = [&](const std::string& key, const Value& node, auto reader,
                     auto& target) -> std::optional<ReadError> {
    auto r = reader(node);
    if (!r) {
      ReadError e = r.error();
      return e.under(key, node.origin);
    }
    target = std::move(*r);
    return std::nullopt;
  };
  for (const auto& [key, node] : *m) {
    std::optional<ReadError> e;
    if (key == "nats")
      e = section(key, node, read_nats, c.nats);
    else if (key == "momo")
      e = section(key, node, read_momo, c.momo);
    else if (key == "scheduler")
      e = section(key, node, read_scheduler, c.scheduler);
    else if (key == "logging")
      e = section(key, node, read_logging, c.logging);
    else if (key == "job_data_publisher")
      e = section(key, node, read_publisher, c.job_data_publisher);
    else if (key == "fastlane_publisher")
      e = section(key, node, read_publisher, c.fastlane_publisher);
    else if (key == "observability")
      e = section(key, node, read_observability, c.observability);
    else
      held_back.emplace_back(key, &node);
    if (e) return Err(*e);
  }

  // The probe keys stand at the top level; keys absent there take the reader's own values.
  probe::Config p;
  p.name.clear();
  std::vector<FieldRule> rules{
      {"id", into(p.id, read_probe_id), {}},
      {"access_key", into(p.access_key, text_reader), {}},
      {"name", into(p.name, text_reader), {}},
      {"max_scheduling_delay", into(p.max_scheduling_delay, seconds_reader), {}},
      // A zero period would make the heartbeat spin.
      {"heartbeat_interval",
       into(p.heartbeat_interval,
            [](const Value& v) -> ReadResult<Duration> {
              auto d = duration_seconds(v);
              if (d && d->is_zero()) return Err(ReadError::invalid_value(v.describe(), "a nonzero u64"));
              return d;
            }),
       {}},
      {"channel_capacity",
       into(p.channel_capacity,
            [](const Value& v) -> ReadResult<std::optional<Count>> {
              if (v.is_null()) return std::optional<Count>();
              auto n = read_count(v, false);
              if (!n) return Err(n.error());
              return std::optional<Count>(*n);
            }),
       {}},
      {"slim", into(p.slim, flag_reader), {}},
  };
  for (const auto& [key, node] : held_back) {
    for (const FieldRule& rule : rules) {
      if (rule.key != key) continue;
      if (auto e = rule.read(*node)) {
        if (e->origin == Origin::None) e->origin = node->origin;
        return Err(*e);
      }
    }
  }
  c.probe = p;
  return c;
}

}  // namespace config
}  // namespace korva::korvaprobe
