/*
 * Makes a sample configuration and renders any configuration as text. The sample starts from the
 * defaults, overwrites chosen fields and puts the host's node name into the probe name. Rendering
 * passes the same configuration to one of two serializers and puts a failure into the error member
 * that belongs to the format.
 */
#include "korvaprobe/example_config.h"

#include <sys/utsname.h>

#include <cstring>

#include "korvaprobe/load.h"
#include "korvaprobe/yaml_emit.h"

namespace korva::korvaprobe::config {

Config example_config_for_host(std::string_view node_name) {
  Config c = Config::defaults();
  c.probe.id = Uuid::new_v4();
  c.probe.access_key = "DEMO_VALUE_PLACEHOLDER_9XQ";
  // A node name may hold any bytes; invalid ones are replaced because the .env serializer refuses
  // output that is not UTF-8.
  c.probe.name = "vallix-probe@" + replace_invalid_utf8(node_name);
  c.probe.max_scheduling_delay = Duration::seconds(300);
  c.probe.heartbeat_interval = Duration::seconds(30);
  c.probe.channel_capacity.reset();
  c.probe.slim = false;
  c.nats.url = nats::config::default_url();
  c.nats.authentication = nats::NKey{"SAMPLEPLACEHOLDERXZ"};
  c.nats.request_timeout = Duration::seconds(15);
  c.nats.server_ca = "/etc/orvendal/vallixprobe/certs/example.crt";
  c.nats.client_name = "Client Name (displayed on NATS Server)";
  return c;
}

Config example_config() {
  // Zeroed first, so the node name is empty if uname() fails.
  utsname u{};
  ::uname(&u);
  return example_config_for_host(std::string_view(u.nodename, ::strnlen(u.nodename, sizeof u.nodename)));
}

Result<std::string, ConfigFormatError> config_to_string(const Config& config, cli::ConfigFormat format) {
  if (format == cli::ConfigFormat::Yaml) {
    YamlEmitter emitter;
    serialize(config, emitter);
    auto text = emitter.finish();
    if (!text) return Err(ConfigFormatError{ConfigFormatError::Kind::Yaml, text.error(), {}});
    return std::move(*text);
  }
  // The fixed prefix and separator pass their checks.
  auto builder = EnvFileSerializerBuilder().with_prefix(kEnvPrefix);
  // Both results are used untested, so a changed kEnvPrefix must still start with a letter and
  // hold only ASCII letters, digits and underscores, and kEnvSeparator only underscores.
  auto with_separator = builder->with_separator(kEnvSeparator);
  auto text = with_separator->to_string([&](Serializer& s) { return serialize(config, s); });
  if (!text) return Err(ConfigFormatError{ConfigFormatError::Kind::Dotenv, "", text.error()});
  return std::move(*text);
}

}  // namespace korva::korvaprobe::config
