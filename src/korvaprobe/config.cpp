/*
 * Turns the merged value tree into a typed `Config`, and a `Config` into its written and debug
 * forms. Each `Ops` specialization ties a rule tag and a value type to the functions `read`,
 * `write` and `debug`; the record descriptions name the tags, and the generic record code applies
 * them field by field. `read_config` drives the reading, sections first and probe keys after, and
 * stops at the first `ReadError`. `serialize` and `format_config_debug` go the other way. The text
 * rule for network interfaces, `interface_from_text`, also serves the command line, so its errors
 * carry two renderings.
 */
#include "korvaprobe/config.h"

#include <arpa/inet.h>

#include <cctype>

#include "korvaprobe/config_records.h"
#include "korvaprobe/record_io.h"
#include "qel_logger/filter.h"

namespace korva::korvaprobe {

namespace monitoring_endpoint {

std::string IpAddress::text() const {
  // The buffer has the IPv6 size, which also holds any IPv4 text, and starts zeroed, so a failed
  // conversion yields an empty string.
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

// Tries IPv4 first and IPv6 second, and `v6` records which one matched. An IPv4 address fills only
// the first 4 bytes, so `bytes` must be read together with the flag.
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

qel_logger::Config default_logging() {
  qel_logger::Config l;
  l.console = {qel_logger::LevelFilter::Info, true};
  l.journald = {qel_logger::cli::default_field_prefix().level, std::string("KORVAPROBE")};
  return l;
}

Config Config::defaults() { return Config{}; }

// ---------------------------------------------------------------------------------------------------
// Plain values

namespace {

// The largest 32-bit value, 4294967295. It bounds the counts even though their error texts speak
// of usize.
constexpr std::uint64_t kMaxCount = 0xFFFFFFFFull;

ReadResult<std::string> read_text(const Value& v, const char* expected) {
  if (const std::string* s = v.text()) return *s;
  return Err(ReadError::invalid_type(v, expected));
}

// Both bounds are inclusive. A node that is no integer is a type error, while a negative or
// out-of-range integer is a value error: with bounds 1 and 4294967295, the number 0 is refused as
// a value.
ReadResult<std::uint64_t> read_unsigned(const Value& v, std::uint64_t min, std::uint64_t max,
                                        const char* expected) {
  const Integer* i = v.integer();
  if (!i) return Err(ReadError::invalid_type(v, expected));
  if (i->negative || i->magnitude < min || i->magnitude > max)
    return Err(ReadError::invalid_value(v.describe(), expected));
  return i->magnitude;
}

// The cast loses nothing only while `max` fits into `N`, so a caller must pass a bound that suits
// its type, as `Port` does with 65535 for 16 bits.
template <class N>
ReadResult<N> read_number(const Value& v, std::uint64_t min, std::uint64_t max, const char* expected) {
  auto n = read_unsigned(v, min, max, expected);
  if (!n) return Err(n.error());
  return static_cast<N>(*n);
}

// The written form and the debug form shared by the whole-second durations.
struct SecondsForm {
  // The written form is one integer of seconds, so a fraction of a second does not survive it; the
  // debug form below does show the fraction.
  static bool write(Serializer& s, const Duration& d) { return s.unsigned_integer(d.rounded_seconds()); }
  static std::string debug(const Duration& d) { return duration_debug(d); }
};

// The written form and the debug form shared by the unsigned numbers.
template <class N>
struct NumberForm {
  static bool write(Serializer& s, N n) { return s.unsigned_integer(n); }
  static std::string debug(N n) { return std::to_string(n); }
};

struct TextForm {
  static bool write(Serializer& s, const std::string& v) { return s.text(v); }
  static std::string debug(const std::string& v) { return debug_quoted(v); }
};

std::string interface_debug(const NetworkInterface& i) {
  switch (i.kind) {
    case NetworkInterface::Kind::Custom:
      return "Custom(" + i.address.text() + ")";
    case NetworkInterface::Kind::Localhost:
      return "Localhost";
    case NetworkInterface::Kind::AllInterfaces:
      // Leaves the switch for the return below it, so the function has a result on every path.
      break;
  }
  return "AllInterfaces";
}

// Accepts only a node that holds text; the level parser's own message becomes the read error.
ReadResult<qel_logger::LevelFilter> read_level(const Value& v) {
  const std::string* s = v.text();
  if (!s) return Err(ReadError::invalid_type(v, "a string"));
  auto level = qel_logger::parse_level_filter(*s);
  if (!level) return Err(ReadError::msg(level.error()));
  return *level;
}

// Takes text with an optional unit or a plain integer, which counts bytes over the full 64-bit
// range. Unlike in `read_unsigned`, a negative integer is a type error here.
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

ReadResult<std::string> read_filter(const Value& v) {
  const std::string* s = v.text();
  if (!s) return Err(ReadError::invalid_type(v, "a string"));
  // The filter is checked here and parsed again when logging starts.
  auto parsed = qel_logger::parse_filter(*s);
  if (!parsed) return Err(ReadError::msg(parsed.error()));
  // The result of the parse is dropped and the original text returned, so the filter is written
  // out just as the user gave it.
  return *s;
}

}  // namespace

// `TextForm` supplies `write` and `debug`, so a rule that differs only in what it accepts has to
// define `read` alone. The number and duration rules below use their base structs in the same way.
template <>
struct Ops<fields::Text, std::string> : TextForm {
  static ReadResult<std::string> read(const Value& v) { return read_text(v, "a string"); }
};
template <>
struct Ops<fields::Path, std::string> {
  static ReadResult<std::string> read(const Value& v) { return read_text(v, "path string"); }
  static bool write(Serializer& s, const std::string& v) { return write_path(s, v); }
  static std::string debug(const std::string& v) { return debug_quoted(v); }
};
template <>
struct Ops<fields::Flag, bool> {
  static ReadResult<bool> read(const Value& v) {
    if (const bool* b = v.boolean()) return *b;
    return Err(ReadError::invalid_type(v, "a boolean"));
  }
  static bool write(Serializer& s, bool v) { return s.boolean(v); }
  static std::string debug(bool v) { return v ? "true" : "false"; }
};
template <>
struct Ops<fields::Seconds, Duration> : SecondsForm {
  static ReadResult<Duration> read(const Value& v) { return duration_seconds(v); }
};
template <>
struct Ops<fields::NonZeroSeconds, Duration> : SecondsForm {
  static ReadResult<Duration> read(const Value& v) {
    auto d = duration_seconds(v);
    // Testing `d` first lets a type error or a negative number pass through with its own message;
    // only a well-formed zero gets this one.
    if (d && d->is_zero()) return Err(ReadError::invalid_value(v.describe(), "a nonzero u64"));
    return d;
  }
};
template <>
struct Ops<fields::Count32, Count> : NumberForm<Count> {
  static ReadResult<Count> read(const Value& v) { return read_number<Count>(v, 0, kMaxCount, "usize"); }
};
template <>
struct Ops<fields::NonZeroCount32, Count> : NumberForm<Count> {
  static ReadResult<Count> read(const Value& v) {
    return read_number<Count>(v, 1, kMaxCount, "a nonzero usize");
  }
};
template <>
struct Ops<fields::Port, std::uint16_t> : NumberForm<std::uint16_t> {
  static ReadResult<std::uint16_t> read(const Value& v) {
    return read_number<std::uint16_t>(v, 0, 65535, "u16");
  }
};
template <>
struct Ops<fields::UuidText, Uuid> {
  static ReadResult<Uuid> read(const Value& v) {
    const std::string* s = v.text();
    if (!s) return Err(ReadError::invalid_type(v, "a UUID string"));
    auto id = Uuid::parse(*s);
    if (!id) return Err(ReadError::msg("UUID parsing failed: " + id.error()));
    return *id;
  }
  static bool write(Serializer& s, const Uuid& id) { return s.text(id.hyphenated()); }
  static std::string debug(const Uuid& id) { return id.hyphenated(); }
};
template <>
struct Ops<nats::config::UrlRule, Url> {
  // Reading and writing work on the URL's text, whereas the debug form goes through `url.debug()`,
  // on which the redaction of a password in the URL depends.
  static ReadResult<Url> read(const Value& v) { return deserialize_nats_url(v); }
  static bool write(Serializer& s, const Url& url) { return s.text(url.text()); }
  static std::string debug(const Url& url) { return url.debug(); }
};
template <>
struct Ops<nats::config::AuthenticationRule, nats::Authentication> {
  static ReadResult<nats::Authentication> read(const Value& v) { return nats::deserialize_authentication(v); }
  // Only the keys of the variant, in clear; nothing marks the variant.
  static bool write(Serializer& s, const nats::Authentication& a) {
    // After a failed step the `&&` chains skip the remaining ones, `end_record` included, so a
    // false result means the output is incomplete.
    if (!s.begin_record("Authentication")) return false;
    bool ok = true;
    if (auto* up = std::get_if<nats::UserPassword>(&a)) {
      ok = s.key("user") && s.text(up->user) && s.key("password") && s.text(up->password);
    } else if (auto* nk = std::get_if<nats::NKey>(&a)) {
      ok = s.key("seed") && s.text(nk->seed);
    } else {
      // The last branch takes for granted that the variant holds a `CredentialsFile`. With a
      // further alternative in the variant, `std::get` would throw here, so a new form needs its
      // own branch above.
      ok = s.key("path") && write_path(s, std::get<nats::CredentialsFile>(a).path);
    }
    return ok && s.end_record();
  }
  static std::string debug(const nats::Authentication& a) { return nats::authentication_debug(a); }
};
template <>
struct Ops<monitoring_endpoint::InterfaceRule, NetworkInterface> {
  static ReadResult<NetworkInterface> read(const Value& v) { return deserialize_interface(v); }
  static bool write(Serializer& s, const NetworkInterface& i) { return write_interface(s, i); }
  static std::string debug(const NetworkInterface& i) { return interface_debug(i); }
};
template <>
struct Ops<qel_logger::LevelRule, qel_logger::LevelFilter> {
  static ReadResult<qel_logger::LevelFilter> read(const Value& v) { return read_level(v); }
  static bool write(Serializer& s, qel_logger::LevelFilter l) {
    return s.text(qel_logger::level_filter_name(l));
  }
  static std::string debug(qel_logger::LevelFilter l) { return qel_logger::level_filter_debug(l); }
};
template <>
struct Ops<qel_logger::ByteSizeRule, qel_logger::ByteSize> {
  static ReadResult<qel_logger::ByteSize> read(const Value& v) { return read_byte_size(v); }
  static bool write(Serializer& s, qel_logger::ByteSize b) { return s.text(qel_logger::byte_size_text(b)); }
  static std::string debug(qel_logger::ByteSize b) { return "Byte(" + std::to_string(b.bytes) + ")"; }
};
template <>
struct Ops<qel_logger::FilterRule, std::string> : TextForm {
  static ReadResult<std::string> read(const Value& v) { return read_filter(v); }
};

// ---------------------------------------------------------------------------------------------------
// The whole configuration

bool write_interface(Serializer& s, const NetworkInterface& i) {
  // The names have to stay in step with the readers: `deserialize_interface` looks for a map key
  // "custom", and `interface_from_text` compares with "localhost" and "allinterfaces". Changing
  // one side alone would keep a written configuration from being read back.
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
  // The root is a map without a record name: the probe keys are spliced into it.
  return out.begin_record("") && write_fields(out, c) && out.end_record();
}

std::string format_config_debug(const Config& c) { return debug_record(c); }

ReadResult<Config> read_config(const Value& root) {
  const Map* m = root.map();
  if (!m) {
    ReadError e = ReadError::invalid_type(root, "struct Config");
    // The root is not an entry of any map, so its origin is attached here.
    e.origin = root.origin;
    return Err(e);
  }
  // The sections are read in the map's order; the probe keys stand beside them and are read afterwards,
  // from the entries that no section took. Sections the tree lacks keep their defaults.
  RecordReader<Config> sections;
  // Holds views and pointers into the tree instead of copies, which works because `root` outlives
  // the call and is not changed.
  std::vector<std::pair<std::string_view, const Value*>> held_back;
  for (const auto& [key, node] : *m) {
    if (!sections.knows(key)) {
      // Held-back keys make section errors come first: if a bad probe key stands before a bad
      // `nats` section, the `nats` error is the one returned.
      held_back.emplace_back(key, &node);
      continue;
    }
    if (auto e = sections.entry(key, node)) return Err(*e);
  }
  RecordReader<probe::Config> probe;
  for (const auto& [key, node] : held_back) {
    if (auto e = probe.entry(key, *node)) return Err(*e);
  }
  Config c = sections.take();
  // Replaces the probe record that came with `sections.take()` by the one read from the held-back
  // keys.
  c.probe = probe.take();
  return c;
}

ReadResult<qel_logger::Config> read_logging(const Value& node) {
  return read_record<qel_logger::Config>(node);
}

// ---------------------------------------------------------------------------------------------------
// Value readers

std::string duration_debug(const Duration& d) {
  if (d.is_zero()) return "0ns";
  // `digits` must be the number of decimal digits the divisor removes, because `frac` is padded to
  // that width. For 1 s and 50000000 ns, the fraction "50000000" becomes "050000000" and, without
  // its trailing zeros, "05", giving "1.05s".
  auto with_fraction = [](std::uint64_t whole, std::uint64_t frac, int digits, const char* unit) {
    std::string out = std::to_string(whole);
    // A whole value gets no decimal point. The test also guarantees a nonzero digit, which is what
    // stops the removal of trailing zeros.
    if (frac != 0) {
      std::string f = std::to_string(frac);
      f.insert(0, static_cast<std::size_t>(digits) - f.size(), '0');
      while (f.back() == '0') f.pop_back();
      out += "." + f;
    }
    return out + unit;
  };
  // The largest unit with a nonzero whole part wins: 1500000 ns prints as "1.5ms", 1500 ns as
  // "1.5µs" and 999 ns as "999ns".
  if (d.secs > 0) return with_fraction(d.secs, d.nanos, 9, "s");
  if (d.nanos >= 1000000) return with_fraction(d.nanos / 1000000, d.nanos % 1000000, 6, "ms");
  if (d.nanos >= 1000) return with_fraction(d.nanos / 1000, d.nanos % 1000, 3, "µs");
  return std::to_string(d.nanos) + "ns";
}

// Zero is accepted here; `NonZeroSeconds` adds its own check on top of this reader.
ReadResult<Duration> duration_seconds(const Value& v) {
  const Integer* i = v.integer();
  if (!i) return Err(ReadError::invalid_type(v, "u64"));
  if (i->negative) return Err(ReadError::invalid_value(v.describe(), "u64"));
  return Duration::seconds(i->magnitude);
}

ReadResult<std::optional<std::string>> deserialize_optional_path(const Value& v) {
  // Uses the rule that `server_ca` is described with, so a path read through this function follows
  // the same checks.
  return Ops<fields::Optional<fields::Path>, std::optional<std::string>>::read(v);
}

ReadResult<Url> deserialize_nats_url(const Value& v) {
  auto s = read_text(v, "a string");
  if (!s) return Err(s.error());
  auto url = nats::parse_nats_url(*s);
  if (!url) return Err(ReadError::msg(std::string(nats::nats_url_error_text(url.error()))));
  return *url;
}

namespace {

// Tells whether a whitespace character starts at byte `i`, which must lie inside `s`. `len`
// receives its size in bytes and is set only on a match: 1 for a tab, 2 for U+00A0, 3 for U+3000.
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
    // Near the end `substr` returns a shorter view, which cannot equal `w`, so a cut-off sequence
    // does not match.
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
    // Looks for a space that starts 1, 2 or 3 bytes before the end, as the longest listed
    // character takes 3 bytes in UTF-8.
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      // The length check makes sure the space reaches the very end. In text ending in " 5", the
      // space found at `n` = 2 has length 1, so it is not trailing and stays.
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
  // The cast is needed because `std::tolower` is undefined for negative `char` values. Everything
  // after this line, error texts included, sees the lowered text.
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
    // Rebuilding the marked text sends the address through the same checks and errors as typed
    // text; the added space is stripped again there.
    auto r = interface_from_text("!custom " + *m->begin()->second.text());
    if (!r) return Err(r.error().error);
    return *r;
  }
  const std::string* s = v.text();
  if (!s) return Err(ReadError::invalid_type(v, "a string"));
  auto r = interface_from_text(*s);
  // Only the reader's half of the error is passed on; `message` is meant for the command line.
  if (!r) return Err(r.error().error);
  return *r;
}

}  // namespace config
}  // namespace korva::korvaprobe
