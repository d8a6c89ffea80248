#pragma once

// A small command-line parser: options with long and short names, help sections, argument groups,
// options that require or conflict with others, hidden options and subcommands, positional arguments,
// value enumerations, typed value parsers, defaults, help and version output. It lives beside the
// logging library because the library contributes its own option group to the program's command line.

#include <any>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace korva::qel_logger::args {

struct PossibleValue {
  std::string name;
  std::string help;
};

// Turns the argument text into the typed value, or gives the reason for refusing it.
using ParseFn = std::function<Result<std::any, std::string>(const std::string&)>;

enum class ArgKind {
  Value,          // exactly one value
  Flag,           // no value; stores true
  OptionalValue,  // a value may follow; the option alone stores `default_missing`
};

struct Arg {
  std::string id;
  std::string long_name;  // empty for a positional argument
  char short_name = 0;
  std::string value_name;
  std::string help;
  std::string long_help;
  bool hidden = false;
  ArgKind kind = ArgKind::Value;
  ParseFn parse;  // text when empty (the argument must be valid UTF-8)
  // How a refused value is quoted in the error, for a value that may carry a secret; as given when empty.
  std::function<std::string(const std::string&)> shown;
  std::vector<PossibleValue> possible_values;
  std::optional<std::string> default_value;
  std::string default_missing;
  std::vector<std::string> requires_ids;
  std::vector<std::string> conflicts_ids;
  std::vector<std::string> groups;
  // Filled by Command::arg.
  std::string heading;
};

struct Command {
  std::string name;
  std::string version;
  std::string about;
  std::string long_about;
  std::string author;
  bool hidden = false;
  std::vector<Arg> args;
  std::vector<Command> subcommands;
  std::vector<std::string> group_ids;
  std::string current_heading;

  Command& arg(Arg a);
  Command& next_help_heading(std::string heading);
  Command& group(std::string id);
  Command& subcommand(Command c);
  const Arg* find_long(std::string_view long_name) const;
  const Arg* find_short(char c) const;
  const Arg* find_id(std::string_view id) const;
  const Command* find_subcommand(std::string_view name) const;
};

// How a parse ends without matches: help or version (exit code 0, standard output) or an error
// (exit code 2, standard error).
struct Exit {
  int code = 0;
  std::string text;
};

class Matches {
 public:
  // Removes and returns the value stored under `id`. A type that differs from the definition's is a
  // defect of the program and aborts with a "Mismatch between definition and access of" message.
  template <class T>
  std::optional<T> remove_one(const std::string& id) {
    auto it = values_.find(id);
    if (it == values_.end()) return std::nullopt;
    const T* typed = std::any_cast<T>(&it->second);
    if (typed == nullptr) mismatch(id, it->second.type().name());
    T value = *typed;
    values_.erase(it);
    return value;
  }
  bool contains(const std::string& id) const { return values_.count(id) != 0; }
  bool contains_group(const std::string& group) const { return groups_.count(group) != 0; }
  // The subcommand's name and matches, removed from these matches.
  std::optional<std::pair<std::string, Matches>> remove_subcommand();

  // Used by the parser.
  void set(const std::string& id, std::any value) { values_[id] = std::move(value); }
  void add_group(const std::string& group) { groups_.insert(group); }
  void set_subcommand(std::string name, Matches m);

 private:
  [[noreturn]] static void mismatch(const std::string& id, const char* stored_type);

  std::map<std::string, std::any> values_;
  std::set<std::string> groups_;
  std::string sub_name_;
  std::shared_ptr<Matches> sub_;
};

// Parses `argv` (without the program name) against the command.
Result<Matches, Exit> parse(const Command& command, const std::vector<std::string>& argv);

// An error rendered as the parser renders its own errors: the message, the usage line and the hint.
Exit error_exit(const Command& command, const std::string& message);

std::string render_help(const Command& command, bool long_help, const std::string& path);
std::string usage_line(const Command& command, const std::string& path);

// Writes the text to standard output (code 0) or standard error and ends the process with the code.
[[noreturn]] void exit_with(const Exit& exit);

// The display of an argument in messages: "--name <NAME>", "[FORMAT]", "--otel-enabled".
std::string arg_display(const Arg& arg);

// A decimal unsigned integer with an optional leading "+", at most `max`; the errors read "invalid digit
// found in string", "cannot parse integer from empty string", "number too large to fit in target type".
Result<std::uint64_t, std::string> parse_unsigned(std::string_view text, std::uint64_t max);

}  // namespace korva::qel_logger::args
