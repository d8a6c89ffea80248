#pragma once

// The system journal output over the journal's native datagram protocol: one datagram per event, made of
// "NAME=value\n" fields (or "NAME\n", a 64-bit little-endian length, the value and "\n" for values with
// line breaks). Entries too large for one datagram go through a sealed memory file passed with the
// datagram. Sending never waits: when the journal's socket is full the entry is dropped.

#include <memory>
#include <optional>
#include <string>

#include "qel_logger/filter.h"
#include "qel_logger/subscriber.h"

namespace korva::qel_logger {

inline constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

// The journal's form of a field name: upper case, dots turned into underscores, leading underscores and
// dots dropped, every other character than letters, digits and underscores left out.
std::string journal_field_name(std::string_view name);

class JournaldOutput : public Output {
 public:
  // Nothing when the socket cannot be reached.
  static std::shared_ptr<JournaldOutput> connect(LevelFilter level, std::optional<std::string> field_prefix,
                                                 std::string socket_path = kJournalSocket,
                                                 std::string syslog_identifier = {});
  ~JournaldOutput() override;

  bool enabled(Level level, std::string_view) const override { return passes(level, level_); }
  void on_event(const Event& event) override;

 private:
  JournaldOutput(int fd, LevelFilter level, std::optional<std::string> field_prefix, std::string identifier);
  void send(const std::string& datagram);

  int fd_;
  LevelFilter level_;
  std::optional<std::string> field_prefix_;
  std::string identifier_;
};

}  // namespace korva::qel_logger
