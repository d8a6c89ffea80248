/*
 * Builds the effective configuration by turning each source into a tree of values and joining the
 * trees. The command line and the defaults are written through a serializer, the file is parsed as
 * YAML, and the environment's names are split into nested maps with values read by EnvParser. A
 * layer that fails carries its error along, so that the errors of several layers are reported
 * together once the authentication has been settled. The environment is cleaned last, after
 * everything has been read from it, so a second load in the same process no longer sees those
 * variables.
 */
#include "korvaprobe/load.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/utf8.h"
#include "korvaprobe/yaml_read.h"
#include "qel_logger/event.h"

extern char** environ;

namespace korva::korvaprobe::config {
namespace {

constexpr std::size_t kMaxFileSize = 16 * 1024 * 1024;
// Bounds the recursion between compound() and item(). The outermost bracket has depth 1, so 32
// levels pass and a 33rd makes the whole value plain text.
constexpr int kMaxEnvNesting = 32;

// A layer holds either a tree or the error that making it met.
struct Layer {
  std::optional<Value> tree;
  std::optional<ReadError> error;

  // A failed layer answers null like one without the key, so a search moves on to the next layer.
  const Value* find(std::string_view path) const { return tree ? tree->find(path) : nullptr; }
};

Result<std::string, std::string> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(std::string(std::strerror(errno)));
  std::string data;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came; this is no failure of the file.
      if (errno == EINTR) continue;
      // Saved because close() may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Err(std::string(std::strerror(err)));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    // Tested after each chunk rather than from the file's size, so it also bounds input without a
    // known size, such as a pipe. Exactly 16 MiB still passes.
    if (data.size() > kMaxFileSize) {
      ::close(fd);
      return Err(std::string(std::strerror(EFBIG)));
    }
  }
  ::close(fd);
  if (!is_utf8(data)) return Err(std::string("stream did not contain valid UTF-8"));
  return data;
}

// Value syntax of the environment layer.
struct EnvParser {
  // A view only: the text must outlive the parser.
  std::string_view s;
  // The next byte to read. After a parse the caller compares it with the size to detect trailing
  // text.
  std::size_t i = 0;

  void skip_ws() {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  }

  // An item inside a list or map ends at a comma or the closing bracket of its level.
  std::optional<Value> item(char close, int depth) {
    skip_ws();
    if (i < s.size() && (s[i] == '[' || s[i] == '{')) return compound(depth + 1);
    if (i < s.size() && s[i] == '"') return quoted();
    // Only the closing bracket of this level ends a bare item, so "[a}b]" holds the text a}b. An
    // empty item becomes empty text: "[a,]" has two items.
    const std::size_t start = i;
    while (i < s.size() && s[i] != ',' && s[i] != close) ++i;
    std::string_view raw = s.substr(start, i - start);
    while (!raw.empty() && std::isspace(static_cast<unsigned char>(raw.back()))) raw.remove_suffix(1);
    return scalar(raw);
  }

  // Expects i at the opening quote and leaves it just past the closing one. A missing closing
  // quote gives no value.
  std::optional<Value> quoted() {
    std::string out;
    ++i;
    while (i < s.size() && s[i] != '"') {
      // A backslash escapes only a quote or another backslash; before any other character it is
      // kept, so \n stays two characters.
      if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) ++i;
      out += s[i++];
    }
    if (i >= s.size()) return std::nullopt;
    ++i;
    return Value(std::move(out), Origin::Env);
  }

  std::optional<Value> compound(int depth) {
    if (depth > kMaxEnvNesting) return std::nullopt;
    const bool is_list = s[i] == '[';
    const char close = is_list ? ']' : '}';
    ++i;
    Array list;
    Map map;
    skip_ws();
    // Handled apart, since item() would read "[]" as a list with one empty text.
    if (i < s.size() && s[i] == close) {
      ++i;
      return is_list ? Value(std::move(list), Origin::Env) : Value(std::move(map), Origin::Env);
    }
    while (true) {
      if (is_list) {
        auto v = item(close, depth);
        if (!v) return std::nullopt;
        list.push_back(std::move(*v));
      } else {
        skip_ws();
        const std::size_t start = i;
        while (i < s.size() && s[i] != '=' && s[i] != ',' && s[i] != close) ++i;
        // Each map entry needs a key and '=', so unlike a list, a map with a trailing comma such
        // as "{a=1,}" is malformed.
        if (i >= s.size() || s[i] != '=') return std::nullopt;
        std::string_view key = s.substr(start, i - start);
        while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back()))) key.remove_suffix(1);
        if (key.empty()) return std::nullopt;
        ++i;
        auto v = item(close, depth);
        if (!v) return std::nullopt;
        // A repeated key keeps its last value: "{a=1,a=2}" gives 2.
        map[std::string(key)] = std::move(*v);
      }
      skip_ws();
      if (i >= s.size()) return std::nullopt;
      if (s[i] == ',') {
        ++i;
        continue;
      }
      // Rejects text left over after an item, as in ["a"b].
      if (s[i] != close) return std::nullopt;
      ++i;
      return is_list ? Value(std::move(list), Origin::Env) : Value(std::move(map), Origin::Env);
    }
  }

  static Value scalar(std::string_view raw) {
    if (raw == "true") return Value(true, Origin::Env);
    if (raw == "false") return Value(false, Origin::Env);
    std::string_view digits = raw;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
      // The magnitude is parsed apart from the sign. A negative number may reach 2^63, one more
      // than INT64_MAX, to cover the lowest signed 64-bit value. Digits the parser refuses stay
      // text.
      auto v = qel_logger::args::parse_unsigned(
          digits, negative ? static_cast<std::uint64_t>(INT64_MAX) + 1 : UINT64_MAX);
      // "-0" loses its sign, so that zero has a single form.
      if (v) return Value(Integer{negative && *v != 0, *v}, Origin::Env);
    }
    return Value(std::string(raw), Origin::Env);
  }
};

Layer serialized_layer(Origin origin, const std::function<bool(Serializer&)>& write) {
  TreeBuilder b(origin);
  // The result of the write can be ignored because finish() reports the failure.
  write(b);
  auto tree = b.finish();
  if (!tree) return Layer{std::nullopt, tree.error()};
  return Layer{std::move(*tree), std::nullopt};
}

// The command line writes each option group as a table, empty when none of its options was given. An empty
// table holds no value: it must not hide a lower layer's value of the same key, or a malformed section in the
// file or the environment would load as silent defaults instead of giving its error.
void drop_empty_tables(Layer& layer) {
  Map* root = layer.tree ? layer.tree->map() : nullptr;
  if (!root) return;
  // Looks at the top level only; a table that holds just another empty table stays.
  std::erase_if(*root, [](const auto& entry) {
    const Map* m = entry.second.map();
    return m && m->empty();
  });
}

void remove_environment_variables() {
  std::vector<std::string> names;
  // Names are collected first, because unsetenv() changes the array this loop walks.
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (name.rfind(kEnvPrefix, 0) == 0 && is_utf8(name)) names.emplace_back(name);
  }
  for (const std::string& name : names) {
    KORVA_TRACE("korvaprobe::cli", "removed environment variable", {"env_var", name});
    ::unsetenv(name.c_str());
  }
}

}  // namespace

std::string replace_invalid_utf8(std::string_view s) {
  if (is_utf8(s)) return std::string(s);
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    // Take the longest valid sequence starting here, else one replacement character for one byte.
    bool taken = false;
    // Tries four bytes down to one. For "ab", 0xFF, "c" the windows of four and three fail, "ab"
    // is taken, 0xFF is replaced, and "c" follows.
    for (std::size_t n = 4; n >= 1 && !taken; --n) {
      if (i + n <= s.size() && is_utf8(s.substr(i, n))) {
        out.append(s.substr(i, n));
        i += n;
        taken = true;
      }
    }
    if (!taken) {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

Value parse_env_value(std::string_view text) {
  // The first byte decides, without skipping spaces, so " [a]" is plain text.
  if (!text.empty() && (text[0] == '[' || text[0] == '{' || text[0] == '"')) {
    EnvParser p{text};
    std::optional<Value> v = text[0] == '"' ? p.quoted() : p.compound(1);
    // The value must use up the whole text. Otherwise, as with "[a]x", the text is kept unchanged,
    // quotes and brackets included, and no error is raised.
    if (v && p.i == text.size()) return std::move(*v);
    return Value(std::string(text), Origin::Env);
  }
  return EnvParser::scalar(text);
}

Value environment_layer(const std::vector<std::string>& entries) {
  Value root(Map{}, Origin::Env);
  for (const std::string& raw_entry : entries) {
    const std::string entry = replace_invalid_utf8(raw_entry);
    const std::size_t eq = entry.find('=');
    const std::string name = entry.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : entry.substr(eq + 1);
    // Also keeps the comparison below within the name.
    if (name.size() < kEnvPrefix.size()) continue;
    bool prefixed = true;
    for (std::size_t k = 0; k < kEnvPrefix.size(); ++k) {
      // The name is upper-cased for the test, so a prefix in lower or mixed case counts too.
      if (std::toupper(static_cast<unsigned char>(name[k])) != kEnvPrefix[k]) prefixed = false;
    }
    if (!prefixed) continue;
    std::vector<std::string> levels;
    const std::string_view rest = std::string_view(name).substr(kEnvPrefix.size());
    // A name with an empty level is skipped as a whole: the bare prefix, a trailing separator, or
    // two separators in a row.
    bool empty_level = rest.empty();
    for (std::size_t start = 0; !rest.empty();) {
      const std::size_t sep = rest.find(kEnvSeparator, start);
      std::string level(
          rest.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start));
      if (level.empty()) empty_level = true;
      // Lower-casing undoes the upper-casing of the .env writer: NATS__URL becomes nats, then url.
      for (char& c : level) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      levels.push_back(std::move(level));
      if (sep == std::string_view::npos) break;
      start = sep + kEnvSeparator.size();
      if (start >= rest.size()) empty_level = true;
    }
    if (empty_level || levels.empty()) continue;
    Value* node = &root;
    for (std::size_t k = 0; k + 1 < levels.size(); ++k) {
      Map& m = *node->map();
      Value& child = m[levels[k]];
      // A plain value in the way gives place to a map, so the later entry wins: A=1 followed by
      // A__B=2 leaves only b under a, and the reverse order leaves 1.
      if (!child.map()) child = Value(Map{}, Origin::Env);
      node = &child;
    }
    (*node->map())[levels.back()] = parse_env_value(value);
  }
  return root;
}

Result<Config, ConfigLoadError> load_config(const cli::Cli& cli) {
  using Kind = ConfigLoadError::Kind;
  std::optional<std::string> path = cli.config;
  if (!path) {
    const std::string var = std::string(kEnvPrefix) + "CONFIG_FILE";
    // A path from the command line takes precedence; a variable that is not valid UTF-8 is
    // ignored.
    if (const char* v = std::getenv(var.c_str()); v && is_utf8(v)) path = v;
  }
  // Without a path the file layer is an empty tree, not an error.
  Layer file{Value(Map{}, Origin::File), std::nullopt};
  if (path) {
    auto text = read_file(*path);
    // An unreadable file ends the load at once, whereas a YAML error is kept in the layer and
    // reported with the others.
    if (!text) return Err(ConfigLoadError{Kind::ReadFile, text.error()});
    auto tree = read_yaml(*text, Origin::File);
    if (tree) {
      file.tree = std::move(*tree);
    } else {
      ReadError e = ReadError::msg(tree.error());
      e.origin = Origin::File;
      file = Layer{std::nullopt, e};
    }
  }
  Layer command_line = serialized_layer(Origin::Cli, [&](Serializer& s) { return cli::serialize(cli, s); });
  drop_empty_tables(command_line);
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
  const Layer env{environment_layer(entries), std::nullopt};
  const Config defaults_config = Config::defaults();
  const Layer defaults =
      serialized_layer(Origin::Defaults, [&](Serializer& s) { return serialize(defaults_config, s); });

  // The authentication is taken whole from the highest layer that names one.
  const Layer* const layers[] = {&command_line, &file, &env, &defaults};
  std::optional<nats::Authentication> authentication;
  bool found = false;
  for (const Layer* layer : layers) {
    const Value* node = layer->find("nats.authentication");
    if (!node) continue;
    found = true;
    // The search ends at the first layer with this key; a malformed value there fails the load
    // instead of falling back to a lower layer.
    auto auth = nats::deserialize_authentication(*node);
    if (!auth) return Err(ConfigLoadError{Kind::Invalid, "NATS Authentication missing"});
    authentication = *auth;
    break;
  }
  if (!found) return Err(ConfigLoadError{Kind::Invalid, "NATS Authentication invalid"});

  std::string errors;
  for (const Layer* layer : layers) {
    if (layer->error) errors += (errors.empty() ? "" : "\n") + layer->error->render();
  }
  if (!errors.empty()) return Err(ConfigLoadError{Kind::Invalid, errors});

  Value joined(Map{}, Origin::Cli);
  // Each tree exists here: a layer without one has an error, and errors have already ended the
  // load.
  for (const Layer* layer : layers) join_under(joined, *layer->tree);
  auto config = read_config(joined);
  if (!config) return Err(ConfigLoadError{Kind::Invalid, config.error().render()});
  // Replaces whatever the joined tree gave with the value taken from one layer.
  config->nats.authentication = *authentication;
  // Reached only on success, so a failed load leaves the environment as it was.
  remove_environment_variables();
  return std::move(*config);
}

}  // namespace korva::korvaprobe::config
