/*
 * Writes the start-up lines to the log: machine, command line, settings and revision.
 * log_start_up() sets the order and calls log_system_info(), which reads the machine only when
 * needed. Arguments pass through redacted_args_text(), which uses classify() to find options with
 * secret values and replaces those values before the text is quoted. A new option that carries a
 * secret has to be added to kSecretOptions, or its value is logged as it stands.
 */
#include "qel_logger/start_up.h"

#include <cstdio>
#include <fstream>
#include <iterator>

#include "qel_logger/event.h"
#include "qel_logger/text_format.h"

#ifndef KORVA_REVISION
#define KORVA_REVISION "0000000000000000000000000000000000000000"
#endif

namespace korva::qel_logger {
namespace {

constexpr std::string_view kRedacted = "<redacted>";

// Whole hides the full value; UrlUserInfo hides only the part before the "@" and leaves the host
// readable.
enum class Secret { None, Whole, UrlUserInfo };

// The options whose values are secrets, by long and short name.
struct SecretOption {
  std::string_view long_name;
  // 0 when the option has no short form; classify() skips such entries for short arguments.
  char short_name;
  Secret secret;
};
constexpr SecretOption kSecretOptions[] = {
    {"access-key", 'k', Secret::Whole},   {"nats-password", 0, Secret::Whole},
    {"nats-nkey-seed", 0, Secret::Whole}, {"nats-user", 0, Secret::Whole},
    {"nats-url", 0, Secret::UrlUserInfo},
};

// One argument as the command-line parser reads it: "--name", "--name=value", "-k", "-kvalue", "-k=value".
struct OptionToken {
  Secret secret = Secret::None;
  std::size_t value_at = std::string_view::npos;  // where a value given in the same argument starts
};

// Tells whether an argument names a secret option and where its value starts. A secret with
// value_at left at npos means that the value is the next argument.
OptionToken classify(std::string_view arg) {
  if (arg.rfind("--", 0) == 0) {
    const std::size_t eq = arg.find('=');
    // For "--nats-url=x" the "=" is at 10, so the name is the 8 characters from 2 and the value
    // starts at 11. Without "=", npos takes the rest of the argument as the name.
    const std::string_view name = arg.substr(2, eq == std::string_view::npos ? eq : eq - 2);
    for (const SecretOption& o : kSecretOptions) {
      if (o.long_name == name) return {o.secret, eq == std::string_view::npos ? eq : eq + 1};
    }
    return {};
  }
  if (arg.size() < 2 || arg[0] != '-') return {};
  for (const SecretOption& o : kSecretOptions) {
    if (o.short_name == 0 || o.short_name != arg[1]) continue;
    if (arg.size() == 2) return {o.secret, std::string_view::npos};
    // The value starts at 2 in "-kabc" and at 3 in "-k=abc".
    return {o.secret, arg[2] == '=' ? std::size_t{3} : std::size_t{2}};
  }
  return {};
}

}  // namespace

std::string redact_url_user_info(std::string_view url) {
  const auto scheme = url.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  // The search for "@" ends where the path, query or fragment begins, so an "@" in those is not
  // taken for the end of the user info.
  const auto end = url.find_first_of("/?#", start);
  // Takes the last "@", so that a password which contains one itself is hidden to its end.
  const auto at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(kRedacted) + std::string(url.substr(at));
}

namespace {

// Treats every kind but Whole as a URL; callers ask only when the kind is not None.
std::string redact(Secret secret, std::string_view value) {
  return secret == Secret::Whole ? std::string(kRedacted) : redact_url_user_info(value);
}

void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  // Start of the run not yet copied. Runs between quotes and backslashes go through
  // append_escaped_controls() in one piece, and the last run is added after the loop.
  std::size_t plain = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '"' && s[i] != '\\') continue;
    append_escaped_controls(out, s.substr(plain, i - plain));
    out += '\\';
    out += s[i];
    plain = i + 1;
  }
  append_escaped_controls(out, s.substr(plain));
  out += '"';
}

}  // namespace

std::string_view revision_text() { return KORVA_REVISION; }

std::vector<std::string> process_args() {
  // Linux gives the arguments here as one block, each ended by a zero byte. If the file cannot be
  // read, the block is empty and so is the result.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    // Two zero bytes in a row give an empty argument, which is kept so that the positions stay
    // right. A last piece without a zero byte is taken to the end.
    const auto end = all.find('\0', start);
    args.push_back(all.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

// Shows "-k", "abc" as "-k", "<redacted>", while "--access-key=abc" keeps its name and loses only
// the value.
std::string redacted_args_text(const std::vector<std::string>& args) {
  std::string out = "[";
  Secret pending = Secret::None;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string shown = args[i];
    // The argument after a secret option is its value whatever it looks like, so it is hidden
    // without being classified, even if it starts with "-".
    if (pending != Secret::None) {
      shown = redact(pending, args[i]);
      // Covers one argument only; the next is classified again.
      pending = Secret::None;
    } else if (i > 0) {
      // The first argument is the program name and is shown as it is.
      const std::string_view arg = args[i];
      const OptionToken token = classify(arg);
      if (token.secret != Secret::None && token.value_at != std::string_view::npos) {
        shown = std::string(arg.substr(0, token.value_at)) + redact(token.secret, arg.substr(token.value_at));
      } else {
        // None for an ordinary argument; otherwise the kind of secret that the next argument
        // holds.
        pending = token.secret;
      }
    }
    if (i > 0) out += ", ";
    append_quoted(out, shown);
  }
  out += "]";
  return out;
}

void log_system_info(const SystemInfo& info) {
  constexpr const char* kTarget = "qel_logger::system_info";
  KORVA_DEBUG(kTarget, "OS: \"" + info.os_name + " " + info.os_version + "\"");
  KORVA_DEBUG(kTarget, "Processor: " + std::to_string(info.cpu.physical_cores) + " (" +
                           std::to_string(info.cpu.logical) + ") -> " + info.cpu.brand);
  // Whole-number division rounds down, so 2047 is shown as 1 KB.
  KORVA_DEBUG(kTarget, "Memory: " + std::to_string(info.memory.used / 1024) + " KB / " +
                           std::to_string(info.memory.total / 1024) +
                           " KB (Free: " + std::to_string(info.memory.free / 1024) + " KB)");
  for (const DiskInfo& disk : info.disks) {
    KORVA_TRACE(kTarget, "Disk: \"" + disk.device + "\" -> " + disk.mount_point + " (Space: " +
                             std::to_string(disk.available) + " B / " + std::to_string(disk.total) + " B)");
  }
  KORVA_DEBUG(kTarget, "Host name: \"" + info.host_name + "\"");
  // No value means that the listing failed, which gets a line of its own; an empty list writes
  // nothing.
  if (!info.interfaces) {
    KORVA_DEBUG(kTarget, "Network interfaces could not be listed");
    return;
  }
  for (const InterfaceAddress& address : *info.interfaces) {
    KORVA_TRACE(kTarget, "Interface: \"" + address.name + "\" (" + address.address + ")");
  }
}

void log_system_info() {
  // Reading the machine costs a little: only when some output shows these lines.
  if (!enabled(Level::Debug, "qel_logger::system_info") &&
      !enabled(Level::Trace, "qel_logger::system_info")) {
    return;
  }
  log_system_info(read_system_info());
}

void log_start_up(const StartUpInfo& info) {
  constexpr const char* kTarget = "qel_logger::start_up";
  KORVA_INFO(kTarget, std::string(71, '-'));
  KORVA_INFO(kTarget, "Starting up " + std::string(kProgramName) + " v" + std::string(kProgramVersion));
  log_system_info();
  KORVA_DEBUG(kTarget, "With cli args: " + redacted_args_text(info.args));
  KORVA_DEBUG(kTarget, "With settings: " + info.settings_debug);
  // Logged under another target than the lines above, so a filter by target can treat the two
  // apart.
  KORVA_INFO("korvaprobe", "Revision info: " + std::string(revision_text()));
  if (info.slim) KORVA_INFO("korvaprobe", "Slim mode activated");
}

}  // namespace korva::qel_logger
