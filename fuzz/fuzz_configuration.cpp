// Configuration input from outside: YAML files, environment values, URLs, byte sizes and command lines.
// Whatever is accepted must print and read back stably; nothing may crash, hang or grow without bound.

#include <cstdlib>
#include <string>
#include <vector>

#include "korvaprobe/cli.h"
#include "korvaprobe/example_config.h"
#include "korvaprobe/load.h"
#include "korvaprobe/yaml_read.h"

namespace {

using namespace korva::korvaprobe;

void require(bool condition) {
  if (!condition) std::abort();
}

config::Value defaults_tree() {
  config::TreeBuilder b(config::Origin::Defaults);
  config::serialize(config::Config::defaults(), b);
  return *b.finish();
}

// One round of what loading does with a file: join over the defaults, read, print as YAML.
std::optional<std::string> round(const std::string& yaml) {
  auto file = config::read_yaml(yaml, config::Origin::File);
  if (!file) return std::nullopt;
  config::Value joined = *file;
  config::join_under(joined, defaults_tree());
  auto c = config::read_config(joined);
  if (!c) return std::nullopt;
  if (const auto* auth = file->find("nats.authentication")) {
    auto picked = nats::deserialize_authentication(*auth);
    if (!picked) return std::nullopt;
    c->nats.authentication = *picked;
  }
  auto text = config::config_to_string(*c, cli::ConfigFormat::Yaml);
  if (!text) return std::nullopt;
  return *text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      auto first = round(input);
      if (!first) break;
      // After one round the printed form is a fixed point.
      auto second = round(*first);
      require(second.has_value());
      auto third = round(*second);
      require(third.has_value() && *third == *second);
      break;
    }
    case 1:
      config::parse_env_value(input);
      break;
    case 2: {
      auto url = nats::parse_nats_url(input);
      if (url) {
        auto again = Url::parse(url->text());
        require(again && again->text() == url->text());
      }
      break;
    }
    case 3: {
      auto size_value = korva::qel_logger::parse_byte_size(input);
      if (size_value)
        require(korva::qel_logger::parse_byte_size(korva::qel_logger::byte_size_text(*size_value))->bytes ==
                size_value->bytes);
      break;
    }
    case 4: {
      std::vector<std::string> args;
      std::size_t start = 0;
      while (start <= input.size() && args.size() < 64) {
        const std::size_t end = input.find('\n', start);
        args.push_back(input.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
      }
      auto cli = cli::parse_cli_args(args);
      if (cli) {
        config::TreeBuilder b(config::Origin::Cli);
        cli::serialize(*cli, b);
      }
      break;
    }
  }
  return 0;
}
