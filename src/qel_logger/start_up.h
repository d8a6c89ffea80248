#pragma once

// The start-up banner: program and version, the system information block, the command line with its
// secrets redacted, the effective settings and the source revision.

#include <string>
#include <string_view>
#include <vector>

#include "qel_logger/system_info.h"

namespace korva::qel_logger {

inline constexpr std::string_view kProgramName = "korvaprobe";
inline constexpr std::string_view kProgramVersion = "3.6.1";

struct StartUpInfo {
  // The process's command-line arguments, the program as invoked first.
  std::vector<std::string> args;
  // The debug form of the configuration, its secrets already shown as "<redacted>".
  std::string settings_debug;
  bool slim = false;
};

// The 40 hexadecimal digits of the source revision of the build, "-dirty" appended for local changes.
std::string_view revision_text();

// The arguments of this process, read from /proc/self/cmdline.
std::vector<std::string> process_args();

// The arguments in list form, ["korvaprobe", "--access-key=<redacted>"]: the values of the options that
// carry secrets (access key, NATS user and password, NKey seed, and the user information of a NATS URL)
// are replaced in every spelling the command-line parser accepts: "--access-key KEY", "--access-key=KEY",
// "-k KEY", "-kKEY" and "-k=KEY".
std::string redacted_args_text(const std::vector<std::string>& args);

// "nats://user:pass@host:4222" -> "nats://<redacted>@host:4222"; text without user information is kept.
std::string redact_url_user_info(std::string_view url);

void log_start_up(const StartUpInfo& info);
void log_system_info(const SystemInfo& info);
void log_system_info();

}  // namespace korva::qel_logger
