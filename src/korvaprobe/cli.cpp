/*
 * Builds the probe's command line, reads the arguments into a Cli and writes a Cli out as a
 * configuration layer. define_cli_arguments gives most arguments a parse function that puts a
 * typed value in a std::any. parse_cli_args takes the values out again by id and type, so an id or
 * type changed on one side must be changed on the other. An argument that was not given and has no
 * default stays an empty optional, and serialize leaves it out, so the layer holds only what was
 * set. parse_cli is the entry for the process itself: it ends the process on help, version and
 * errors.
 */
#include "korvaprobe/cli.h"

#include "base/utf8.h"
#include "korvaprobe/commands.h"
#include "korvaprobe/config.h"
#include "korvaprobe/yaml_read.h"
#include "qel_logger/start_up.h"

namespace korva::korvaprobe::cli {
namespace {

namespace args = qel_logger::args;

// With no parse function the value stays plain text: such arguments here are read back as
// std::string.
args::Arg option(std::string id, std::string long_name, std::string value_name, std::string help,
                 args::ParseFn parse = {}) {
  args::Arg a;
  a.id = std::move(id);
  a.long_name = std::move(long_name);
  a.value_name = std::move(value_name);
  a.help = std::move(help);
  a.parse = std::move(parse);
  return a;
}

// The std::any must hold exactly the type that parse_cli_args names in remove_one, here Uuid. The
// same holds for the parsers below.
Result<std::any, std::string> parse_uuid(const std::string& text) {
  auto id = Uuid::parse(text);
  if (!id) return Err(id.error());
  return std::any(*id);
}

// Gives the bare number of seconds as std::uint64_t, for fields that are kept as numbers. 0 is a
// valid value: it turns the scheduling delay off.
Result<std::any, std::string> parse_seconds(const std::string& text) {
  auto v = args::parse_unsigned(text, UINT64_MAX);
  if (!v) return Err(v.error());
  return std::any(*v);
}

// Takes the same text as parse_seconds but gives a Duration, for the fields of that type. The two
// are not interchangeable: remove_one<Duration> goes with this one, remove_one<std::uint64_t> with
// the other.
Result<std::any, std::string> parse_duration(const std::string& text) {
  auto v = args::parse_unsigned(text, UINT64_MAX);
  if (!v) return Err(v.error());
  return std::any(Duration::seconds(*v));
}

// The limit is the largest 32-bit number, 4294967295, and 0 is refused on its own, so a count that
// gets through is at least 1.
Result<std::any, std::string> parse_count(const std::string& text) {
  auto v = args::parse_unsigned(text, 0xFFFFFFFFull);
  if (!v) return Err(v.error());
  if (*v == 0) return Err(std::string("number would be zero for non-zero type"));
  return std::any(static_cast<Count>(*v));
}

// Reads the number with the widest limit and checks the range itself, so that a number out of
// range gets the range message with the user's own text in it. "70000" gives "70000 is not in
// 0..=65535". For "-5" the sign is taken off, 5 parses, and the sign then leads to the same
// message. Text that is no number gets parse_unsigned's error instead.
Result<std::any, std::string> parse_port(const std::string& text) {
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits[0] == '-';
  if (negative) digits.remove_prefix(1);
  auto v = args::parse_unsigned(digits, UINT64_MAX);
  if (!v) return Err(v.error());
  // The check must come before the cast below, which would cut 65536 down to 0 without notice.
  if (negative || *v > 65535) return Err(text + " is not in 0..=65535");
  return std::any(static_cast<std::uint16_t>(*v));
}

// Any text but exactly "true" reads as false and there is no error, so an argument with this
// parser also needs bool_values() as its possible values.
Result<std::any, std::string> parse_bool(const std::string& text) { return std::any(text == "true"); }

// Refuses only the empty text. The path is kept as typed, as a std::string, and is not looked up
// on disk here, so a missing file shows up only when the path is used.
Result<std::any, std::string> parse_path(const std::string& text) {
  if (text.empty()) return Err(std::string("an empty path is not allowed"));
  return std::any(text);
}

// The encoding is checked first, so the URL parser gets only valid UTF-8. Its error is a code,
// which is turned into text here because the parsers report plain strings.
Result<std::any, std::string> parse_nats_url_arg(const std::string& text) {
  if (!is_utf8(text)) return Err(std::string("invalid UTF-8 was detected in one or more arguments"));
  auto url = nats::parse_nats_url(text);
  if (!url) return Err(std::string(nats::nats_url_error_text(url.error())));
  return std::any(*url);
}

Result<std::any, std::string> parse_interface_arg(const std::string& text) {
  if (!is_utf8(text)) return Err(std::string("invalid UTF-8 was detected in one or more arguments"));
  // The value is read as one YAML scalar, so that "!custom 10.0.0.1" (a tag) gives the bare address.
  auto scalar = config::read_yaml_scalar(text);
  // Two different faults can end here: text that is not a YAML scalar, and below it a scalar that
  // names no interface. Each keeps its own message.
  if (!scalar) return Err(scalar.error());
  auto iface = config::interface_from_text(*scalar);
  if (!iface) return Err(iface.error().message);
  return std::any(*iface);
}

// Adds no check of its own: whatever key_pair_type_from_text makes of the text becomes the value.
Result<std::any, std::string> parse_keypair_type(const std::string& text) {
  return std::any(qel_crypto::nkey::key_pair_type_from_text(text));
}

// Everything but "dotenv" counts as YAML, so the argument has to list its possible values, as
// print_config_command does.
Result<std::any, std::string> parse_format(const std::string& text) {
  return std::any(text == "dotenv" ? ConfigFormat::Dotenv : ConfigFormat::Yaml);
}

std::vector<args::PossibleValue> bool_values() { return {{"true", ""}, {"false", ""}}; }

// Both printing subcommands are made here, so their format argument has the same id and type and
// read_command can read either with one lambda. The default "yaml" gives the format a value when
// the user names none.
args::Command print_config_command(std::string name, std::string about) {
  args::Command c;
  c.name = std::move(name);
  c.about = std::move(about);
  args::Arg format =
      option("format", "", "FORMAT", "The format the config should be printed in", parse_format);
  format.possible_values = {{"dotenv", "Format for .env file"}, {"yaml", "Format for .yaml file"}};
  format.default_value = "yaml";
  c.arg(format);
  return c;
}

// The first text of each option is the id under which parse_cli_args or read_command looks the
// value up; the second is the name the user types. They often differ: "momo-source-dir" is typed
// as momo-dir. A new argument needs a line here, one in parse_cli_args and, if it belongs in the
// layer, one in serialize.
void define_cli_arguments(args::Command& c) {
  c.arg(option("id", "id", "ID", "Persistent ID of the probe itself", parse_uuid));
  args::Arg access_key =
      option("access_key", "access-key", "ACCESS_KEY", "Access key to validate for Korva core");
  access_key.short_name = 'k';
  c.arg(access_key);
  c.arg(option("name", "name", "NAME", "Human-readable name of the probe"));
  c.arg(option("config", "config", "CONFIG", "Path to the configuration file", parse_path));
  c.arg(option(
      "max_scheduling_delay", "max-scheduling-delay", "MAX_SCHEDULING_DELAY",
      "Maximum random deviation in scheduling time (in seconds). Useful for reducing spike system load. Set "
      "to '0' to disable",
      parse_seconds));
  c.arg(option("heartbeat_interval", "heartbeat-interval", "HEARTBEAT_INTERVAL",
               "Interval (seconds) in which heartbeat messages are sent to the NATS server", parse_seconds));

  c.next_help_heading("NATS Configuration");
  args::Arg url =
      option("nats-url", "nats-url", "nats-url",
             "Url to the NATS server of the form `[<nats|tls>://]<address>[:<port>]`", parse_nats_url_arg);
  // The URL may carry a user name and password, so the text meant for showing goes through the
  // redaction. The parsed value itself keeps them.
  url.shown = [](const std::string& text) { return qel_logger::redact_url_user_info(text); };
  url.long_help =
      "Url to the NATS server of the form `[<nats|tls>://]<address>[:<port>]`.\n\nIf no schema is provided "
      "`tls://` is "
      "assumed and if no port is supplied port 23561 is set.";
  c.arg(url);
  args::Arg user = option("nats-auth-user", "nats-user", "nats-auth-user",
                          "Username to use for authentication with the NATS server");
  // User name and password require each other, and the pair, the seed and the credentials file
  // exclude one another. So the rules allow one way of authentication at most, and none is fine
  // too. Each exclusion is listed on both sides; a fourth way would have to be added to all of
  // these lists.
  user.requires_ids = {"nats-auth-password"};
  user.conflicts_ids = {"nats-auth-nkey-seed", "nats-auth-creds-file"};
  args::Arg password = option("nats-auth-password", "nats-password", "nats-auth-password",
                              "Password to use for authentication with the NATS server");
  password.requires_ids = {"nats-auth-user"};
  password.conflicts_ids = {"nats-auth-nkey-seed", "nats-auth-creds-file"};
  args::Arg seed = option("nats-auth-nkey-seed", "nats-nkey-seed", "nats-auth-nkey-seed",
                          "NKey Seed to use for authentication with the NATS server");
  seed.conflicts_ids = {"nats-auth-user", "nats-auth-password", "nats-auth-creds-file"};
  args::Arg creds =
      option("nats-auth-creds-file", "nats-creds-file-path", "nats-auth-creds-file",
             "Path to credentials file to use for authentication with the NATS server", parse_path);
  creds.conflicts_ids = {"nats-auth-user", "nats-auth-password", "nats-auth-nkey-seed"};
  // The loop runs over pointers so that it changes the four arguments themselves; a list of the
  // values would hold copies.
  for (args::Arg* a : {&user, &password, &seed, &creds}) a->groups = {"nats-auth"};
  c.group("nats-auth");
  c.arg(user).arg(password).arg(seed).arg(creds);
  c.arg(option("nats-timeout", "nats-request-timeout", "nats-timeout",
               "Timeout in seconds for request replies from the NATS server", parse_duration));
  args::Arg ca = option("nats-server-ca", "nats-server-ca", "nats-server-ca",
                        "Path to the CA certificate of the NATS server's certificate", parse_path);
  ca.long_help =
      "Path to the CA certificate of the NATS server's certificate.\n\nWhen set only server certificates "
      "signed by "
      "this CA are trusted. If this is not set the system's trust store is used to validate a server's "
      "certificate.";
  c.arg(ca);
  c.arg(option("nats-client-name", "nats-client-name", "nats-client-name",
               "Name of the client which will be logged at the NATS server"));

  c.next_help_heading("Momo Configuration");
  c.arg(option("momo-source-dir", "momo-dir", "momo-source-dir", "Path to the momo directory", parse_path));
  c.arg(option("momo-source-timeout", "momo-timeout", "momo-source-timeout", "Timeout of the momo",
               parse_seconds));
  c.arg(option("momo-source-channel-size", "momo-channel-size", "momo-source-channel-size",
               "Maximum number of elements to queue", parse_count));

  // Adds the logger's own arguments. from_arg_matches takes them out of the same matches in
  // parse_cli_args, so the two calls belong together.
  qel_logger::cli::augment_args(c);

  c.next_help_heading("Observability");
  args::Arg enable =
      option("qel-observability-endpoint-enabled", "enable-observability-endpoint",
             "qel-observability-endpoint-enabled",
             "Enables or disables the HTTP endpoint to retrieve application metrics", parse_bool);
  enable.possible_values = bool_values();
  c.arg(enable);
  c.arg(option("qel-observability-check-interval", "check-interval", "qel-observability-check-interval",
               "Interval in seconds in which the process metrics are refreshed", parse_duration));
  args::Arg iface =
      option("qel-observability-interface", "observability-interface", "qel-observability-interface",
             "The network interface on which the server should listen", parse_interface_arg);
  // The values are listed by hand in this text, and possible_values stays unset, because the
  // custom form carries an address of the user's choice and cannot be matched against a fixed
  // list.
  iface.long_help =
      "The network interface on which the server should listen.\n\n- localhost will bind to 127.0.0.1\n\n- "
      "allinterfaces will bind to 0.0.0.0\n\n- !custom x.x.x.x will bind to x.x.x.x\n\nIf you configure a "
      "custom "
      "interface, make sure to use yaml syntax to specify the interface: \"!custom 1.1.1.1\".\n\n[ possible "
      "values: "
      "localhost, allinterfaces, !custom]";
  c.arg(iface);
  c.arg(option("qel-observability-port", "observability-port", "qel-observability-port",
               "The port on which the server will listen", parse_port));

  c.subcommand(print_config_command("example-config", "Print example configuration"));
  c.subcommand(print_config_command("print-config", "Print the loaded configuration"));
  // Deprecated and hidden but still defined, and read_command still maps it to ServiceRun, so a
  // call that uses it is not refused as unknown.
  args::Command service_run;
  service_run.name = "service-run";
  service_run.about = "DEPRECATED: There is no differentiation between interactive and service anymore";
  service_run.hidden = true;
  c.subcommand(service_run);
  args::Command nkey;
  nkey.name = "generate-nkey";
  nkey.about = "Generate a new NKey with the given keypair type";
  nkey.hidden = true;
  args::Arg type = option("keypair_type", "keypair-type", "KEYPAIR_TYPE", "", parse_keypair_type);
  type.default_value = "user";
  nkey.arg(type);
  c.subcommand(nkey);
  args::Command guid;
  guid.name = "generate-guid";
  guid.about = "Generate a guid, for example as a valid tenant name";
  guid.hidden = true;
  c.subcommand(guid);

  // Takes a value, true or false, and is not a bare switch. Left out, it stays unset, which
  // differs from false: serialize writes false but not an unset value.
  args::Arg slim = option("slim", "slim", "SLIM", "Slim mode", parse_bool);
  slim.possible_values = bool_values();
  slim.hidden = true;
  c.arg(slim);

  c.about = "Vallix Probe for Korva";
  c.long_about =
      "This is the configuration for the Orvendal Vallix Probe for Korva.\n\nFor on installation and "
      "configuration "
      "visit: https://docs.orvendal.com/vallix-probe/installation";
  c.author = "Orvendal GmbH <support@orvendal.com>";
  c.version = std::string(kVersion);
}

// Turns the chosen subcommand into a Command. An empty error text is not a fault but the sign that
// no subcommand was given; parse_cli_args relies on this, so a real error must have a text.
Result<Command, std::string> read_command(args::Matches& m) {
  auto sub = m.remove_subcommand();
  if (!sub) return Err(std::string());
  const std::string& name = sub->first;
  args::Matches& sm = sub->second;
  // remove_one takes the value out of the matches, so this is called once, and only in the branch
  // whose subcommands have a format.
  auto format = [&]() -> Result<PrintConfig, std::string> {
    auto f = sm.remove_one<ConfigFormat>("format");
    if (!f) return Err(std::string("the following required argument was not provided: format"));
    return PrintConfig{*f};
  };
  if (name == "example-config" || name == "print-config") {
    auto f = format();
    if (!f) return Err(f.error());
    if (name == "example-config") return Command(ExampleConfig{*f});
    return Command(PrintConfigCommand{*f});
  }
  if (name == "service-run") return Command(ServiceRun{});
  if (name == "generate-nkey") {
    auto t = sm.remove_one<qel_crypto::nkey::KeyPairType>("keypair_type");
    if (!t) return Err(std::string("the following required argument was not provided: keypair_type"));
    return Command(GenerateNkeyCommand{GenerateNkey{*t}});
  }
  if (name == "generate-guid") return Command(GenerateGuid{});
  // Reached when a subcommand is defined above but has no branch here. Adding one therefore means
  // a change in both places.
  return Err("the subcommand '" + name + "' wasn't recognized");
}

}  // namespace

// Makes a new definition on each call. parse_cli_args uses one for parsing and another for each
// error that it reports after parsing.
qel_logger::args::Command build_cli_command() {
  args::Command c;
  c.name = "korvaprobe";
  define_cli_arguments(c);
  return c;
}

// Expects the arguments without the program name. It does not end the process: help, version and
// faults come back as an args::Exit, and the caller decides.
Result<Cli, args::Exit> parse_cli_args(const std::vector<std::string>& argv) {
  const args::Command definition = build_cli_command();
  auto parsed = args::parse(definition, argv);
  if (!parsed) return Err(parsed.error());
  args::Matches& m = *parsed;
  Cli cli;
  cli.id = m.remove_one<Uuid>("id");
  cli.access_key = m.remove_one<std::string>("access_key");
  cli.name = m.remove_one<std::string>("name");
  cli.config = m.remove_one<std::string>("config");
  cli.max_scheduling_delay = m.remove_one<std::uint64_t>("max_scheduling_delay");
  cli.heartbeat_interval = m.remove_one<std::uint64_t>("heartbeat_interval");

  cli.nats.url = m.remove_one<Url>("nats-url");
  // Filled by position: user, password, seed, path. All four have the same type, so a changed
  // order would still compile and put a secret in the wrong field.
  cli.nats.authentication = {
      m.remove_one<std::string>("nats-auth-user"), m.remove_one<std::string>("nats-auth-password"),
      m.remove_one<std::string>("nats-auth-nkey-seed"), m.remove_one<std::string>("nats-auth-creds-file")};
  cli.nats.request_timeout = m.remove_one<Duration>("nats-timeout");
  cli.nats.server_ca = m.remove_one<std::string>("nats-server-ca");
  cli.nats.client_name = m.remove_one<std::string>("nats-client-name");

  cli.momo = {m.remove_one<std::string>("momo-source-dir"),
              m.remove_one<std::uint64_t>("momo-source-timeout"),
              m.remove_one<Count>("momo-source-channel-size")};

  // These faults are found only after args::parse has succeeded, so they are plain text and
  // error_exit has to turn them into an Exit. The same goes for read_command's errors below.
  auto logging = qel_logger::cli::from_arg_matches(m);
  if (!logging) return Err(args::error_exit(build_cli_command(), logging.error()));
  cli.logging = std::move(*logging);

  cli.observability.enable_endpoint = m.remove_one<bool>("qel-observability-endpoint-enabled");
  cli.observability.process_check_interval = m.remove_one<Duration>("qel-observability-check-interval");
  cli.observability.endpoint.interface =
      m.remove_one<monitoring_endpoint::NetworkInterface>("qel-observability-interface");
  cli.observability.endpoint.port = m.remove_one<std::uint16_t>("qel-observability-port");

  auto command = read_command(m);
  // Three outcomes: a command is stored; an empty error leaves cli.command unset and parsing goes
  // on; any other error ends it.
  if (command) {
    cli.command = std::move(*command);
  } else if (!command.error().empty()) {
    return Err(args::error_exit(build_cli_command(), command.error()));
  }
  cli.slim = m.remove_one<bool>("slim");
  return cli;
}

// Starts at index 1 to skip the program name. It returns only with a valid Cli; every other
// outcome ends the process.
Cli parse_cli(int argc, char** argv) {
  std::vector<std::string> args_list;
  for (int i = 1; i < argc; ++i) args_list.emplace_back(argv[i]);
  auto cli = parse_cli_args(args_list);
  if (!cli && cli.error().code == 0) {
    // Help and version fail like the subcommands when standard output cannot take them.
    auto written = write_stdout(cli.error().text);
    if (!written) std::exit(AppError{AppError::Output{written.error()}}.report());
    std::exit(0);
  }
  // This must not return, since the next line reads the value of cli, which an error does not
  // have.
  if (!cli) args::exit_with(cli.error());
  return std::move(*cli);
}

namespace {

// Writes fields to the serializer and remembers the first failure. Once ok is false, nothing more
// is written, so the callers can list their fields one after another and check ok once at the end.
// It only refers to the serializer, which must outlive it.
struct LayerWriter {
  config::Serializer& s;
  bool ok = true;

  // The one place that leaves out unset values. The key and the value go together: if the key
  // fails, the value is not tried, and either failure clears ok.
  template <class T, class F>
  void opt(std::string_view key, const std::optional<T>& v, F write) {
    if (ok && v) ok = s.key(key) && write(*v);
  }
  void text(std::string_view key, const std::optional<std::string>& v) {
    opt(key, v, [&](const std::string& t) { return s.text(t); });
  }
  void path(std::string_view key, const std::optional<std::string>& v) {
    opt(key, v, [&](const std::string& t) { return config::write_path(s, t); });
  }
  // Widens each unsigned type to 64 bits, so ports (16 bits), counts and seconds share one
  // serializer call.
  template <class N>
  void number(std::string_view key, const std::optional<N>& v) {
    opt(key, v, [&](N n) { return s.unsigned_integer(static_cast<std::uint64_t>(n)); });
  }
  void flag(std::string_view key, const std::optional<bool>& v) {
    opt(key, v, [&](bool b) { return s.boolean(b); });
  }
  // Opens a nested record, even if no field follows. Each call needs its end(); after a failure
  // both do nothing.
  void begin(std::string_view key, std::string_view name) { ok = ok && s.key(key) && s.begin_record(name); }
  void end() { ok = ok && s.end_record(); }
};

// The logging record is written even when it is empty, its inner records only when their part is
// set. The names given to begin are record names for the serializer; only the keys name the
// fields.
void write_logging(LayerWriter& w, const qel_logger::cli::Cli& l) {
  w.begin("logging", "Cli");
  if (l.file) {
    w.begin("file", "FileConfig");
    w.text("level", l.file->level);
    w.path("directory", l.file->directory);
    // Written as text with its unit form from byte_size_text, not as a number like max_files_kept.
    w.opt("max_size", l.file->max_size,
          [&](const qel_logger::ByteSize& b) { return w.s.text(qel_logger::byte_size_text(b)); });
    w.number("max_files_kept", l.file->max_files_kept);
    w.end();
  }
  if (l.console) {
    w.begin("console", "ConsoleConfig");
    w.text("level", l.console->level);
    w.flag("without_time", l.console->without_time);
    w.end();
  }
  w.text("global_filter", l.global_filter);
  if (l.otel) {
    w.begin("otel", "OtelConfig");
    w.flag("enabled", l.otel->enabled);
    w.end();
  }
  if (l.journald) {
    w.begin("journald", "JournaldConfig");
    w.text("level", l.journald->level);
    w.text("field_prefix", l.journald->field_prefix);
    w.end();
  }
  w.end();
}

}  // namespace

// Writes the set values in a fixed order and returns false if any write failed, in which case the
// output may be cut off with records still open. The config path and the subcommand are not
// written.
bool serialize(const Cli& cli, config::Serializer& s) {
  LayerWriter w{s};
  // The outermost record has no key, so it is opened directly and not with begin. Its result is
  // the starting state of ok, and the last end() closes it.
  w.ok = s.begin_record("Cli");
  w.opt("id", cli.id, [&](const Uuid& id) { return s.text(id.hyphenated()); });
  w.text("access_key", cli.access_key);
  w.text("name", cli.name);
  w.number("max_scheduling_delay", cli.max_scheduling_delay);
  w.number("heartbeat_interval", cli.heartbeat_interval);

  w.begin("nats", "Cli");
  w.opt("url", cli.nats.url, [&](const Url& u) { return s.text(u.text()); });
  const auto& auth = cli.nats.authentication;
  // Unlike nats itself, this record appears only if at least one of its fields is set, so a
  // command line without authentication arguments adds no empty record.
  if (auth.user || auth.password || auth.seed || auth.path) {
    w.begin("authentication", "Authentication");
    w.text("user", auth.user);
    w.text("password", auth.password);
    w.text("seed", auth.seed);
    w.path("path", auth.path);
    w.end();
  }
  // Goes back to whole seconds, the unit parse_duration reads: "5" becomes a Duration of 5 seconds
  // and is written as 5.
  w.opt("request_timeout", cli.nats.request_timeout,
        [&](const Duration& d) { return s.unsigned_integer(d.rounded_seconds()); });
  w.path("server_ca", cli.nats.server_ca);
  w.text("client_name", cli.nats.client_name);
  w.end();

  w.begin("momo", "Cli");
  w.path("dir", cli.momo.dir);
  w.number("timeout", cli.momo.timeout);
  w.number("channel_size", cli.momo.channel_size);
  w.end();

  write_logging(w, cli.logging);

  const auto& o = cli.observability;
  w.begin("observability", "Cli");
  w.flag("enable_endpoint", o.enable_endpoint);
  w.opt("process_check_interval", o.process_check_interval,
        [&](const Duration& d) { return s.unsigned_integer(d.rounded_seconds()); });
  // As with authentication, the endpoint record is written only if the interface or the port is
  // set; with the port alone, it holds just the port.
  if (o.endpoint.interface || o.endpoint.port) {
    w.begin("endpoint", "Endpoint");
    w.opt("interface", o.endpoint.interface,
          [&](const monitoring_endpoint::NetworkInterface& i) { return config::write_interface(s, i); });
    w.number("port", o.endpoint.port);
    w.end();
  }
  w.end();
  w.flag("slim", cli.slim);
  w.end();
  return w.ok;
}

}  // namespace korva::korvaprobe::cli
