/*
 * Describes a command line as a tree of Command and Arg values, parses arguments against it and
 * renders its help. Setters on Command build the tree; parse then runs a Parser whose run method
 * reads tokens, calls itself for a subcommand and collects values in Matches. The position in argv
 * is shared by the nested calls, so a subcommand carries on where its parent stopped. Help,
 * version and error results travel back as an Exit, which exit_with prints before ending the
 * process. Within a command, conflicts and requirements are checked after its tokens are read and
 * before defaults are filled in.
 */
#include "qel_logger/arg_parser.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "base/utf8.h"

namespace korva::qel_logger::args {

Command& Command::arg(Arg a) {
  // The heading is taken at the moment of adding and replaces one already set in the Arg, so
  // next_help_heading must come before the args it should cover.
  a.heading = current_heading;
  args.push_back(std::move(a));
  return *this;
}

Command& Command::next_help_heading(std::string heading) {
  current_heading = std::move(heading);
  return *this;
}

Command& Command::group(std::string id) {
  group_ids.push_back(std::move(id));
  return *this;
}

Command& Command::subcommand(Command c) {
  subcommands.push_back(std::move(c));
  return *this;
}

const Arg* Command::find_long(std::string_view long_name) const {
  for (const Arg& a : args) {
    // An empty long name marks a positional argument. Without this test "--=x", whose name part is
    // empty, would match one.
    if (!a.long_name.empty() && a.long_name == long_name) return &a;
  }
  return nullptr;
}

const Arg* Command::find_short(char c) const {
  for (const Arg& a : args) {
    if (a.short_name != 0 && a.short_name == c) return &a;
  }
  return nullptr;
}

const Arg* Command::find_id(std::string_view id) const {
  for (const Arg& a : args) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

const Command* Command::find_subcommand(std::string_view sub) const {
  for (const Command& c : subcommands) {
    if (c.name == sub) return &c;
  }
  return nullptr;
}

// Moves the subcommand's matches out to the caller. Afterwards this object holds none, so a second
// call returns nothing.
std::optional<std::pair<std::string, Matches>> Matches::remove_subcommand() {
  if (!sub_) return std::nullopt;
  std::pair<std::string, Matches> out{std::move(sub_name_), std::move(*sub_)};
  sub_.reset();
  sub_name_.clear();
  return out;
}

void Matches::set_subcommand(std::string name, Matches m) {
  sub_name_ = std::move(name);
  sub_ = std::make_shared<Matches>(std::move(m));
}

void Matches::mismatch(const std::string& id, const char* stored_type) {
  std::fprintf(stderr,
               "Mismatch between definition and access of `%s`. Could not downcast to the requested type, "
               "the stored value has type %s\n",
               id.c_str(), stored_type);
  std::abort();
}

// Parses decimal digits with an optional leading '+', up to and including max. A lone "+" counts
// as empty, and a minus sign is an invalid digit.
Result<std::uint64_t, std::string> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return Err(std::string("cannot parse integer from empty string"));
  std::uint64_t v = 0;
  bool too_large = false;
  for (char c : text) {
    if (c < '0' || c > '9') return Err(std::string("invalid digit found in string"));
    const auto d = static_cast<std::uint64_t>(c - '0');
    // The division finds an overflow before v * 10 could wrap: with max 255 and "256", v is 25 and
    // (255 - 6) / 10 is 24, so it is too large. The second test covers a max smaller than the
    // digit, where max - d itself wraps.
    if (v > (max - d) / 10 || v * 10 + d > max) too_large = true;
    // Scanning goes on after an overflow so that a later bad character is still reported as an
    // invalid digit: with max 255, "999x" gives that error and not the size error.
    if (!too_large) v = v * 10 + d;
  }
  if (too_large) return Err(std::string("number too large to fit in target type"));
  return v;
}

// The name of an argument as messages and help show it: "[FILE]" for a positional, "--level
// <LEVEL>" when a value is required, "--level [<LEVEL>]" when it may be left out, and the bare
// long name for a flag.
std::string arg_display(const Arg& a) {
  if (a.long_name.empty()) return "[" + a.value_name + "]";
  std::string out = "--" + a.long_name;
  if (a.kind == ArgKind::Value) out += " <" + a.value_name + ">";
  if (a.kind == ArgKind::OptionalValue) out += " [<" + a.value_name + ">]";
  return out;
}

// Positionals are shown in brackets, in the order they were added. The built-in help and version
// switches do not count towards "[OPTIONS]"; it takes at least one declared argument with a long
// name.
std::string usage_line(const Command& command, const std::string& path) {
  std::string out = "Usage: " + path;
  if (std::any_of(command.args.begin(), command.args.end(),
                  [](const Arg& a) { return !a.long_name.empty(); })) {
    out += " [OPTIONS]";
  }
  for (const Arg& a : command.args) {
    if (a.long_name.empty()) out += " [" + a.value_name + "]";
  }
  if (!command.subcommands.empty()) out += " [COMMAND]";
  return out;
}

// Same layout and exit code as Parser::error, but the usage line shows just the command's own name
// instead of the path of parent commands.
Exit error_exit(const Command& command, const std::string& message) {
  return Exit{2, "error: " + message + "\n\n" + usage_line(command, command.name) +
                     "\n\nFor more information, try '--help'.\n"};
}

namespace {

constexpr std::string_view kHelpShort = "Print help (see more with '--help')";
constexpr std::string_view kHelpLong = "Print help (see a summary with '-h')";

// One row of a help section. Subcommands, positionals and options are all reduced to this shape,
// so render_section needs no knowledge of where a row came from.
struct HelpEntry {
  std::string left;
  std::string help;
  std::string long_help;
  std::vector<PossibleValue> possible;
  std::optional<std::string> default_value;
};

std::string option_left(const Arg& a) {
  if (a.long_name.empty()) return "[" + a.value_name + "]";
  // Four spaces stand in for "-x, ", so long names line up whether or not there is a short one.
  std::string out = a.short_name ? std::string("-") + a.short_name + ", " : std::string("    ");
  out += arg_display(a);
  return out;
}

// Pads each non-empty line and leaves blank lines free of trailing spaces. The text is treated as
// having one more line after its last line break, so "a\n" yields the padded "a" and then a blank
// line.
std::string indent_lines(const std::string& text, std::size_t indent) {
  std::string out;
  std::string pad(indent, ' ');
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    out += line.empty() ? "" : pad + line;
    out += "\n";
    start = end + 1;
  }
  return out;
}

std::string short_suffix(const HelpEntry& e) {
  std::string out;
  if (e.default_value) out += " [default: " + *e.default_value + "]";
  if (!e.possible.empty()) {
    out += " [possible values: ";
    for (std::size_t i = 0; i < e.possible.size(); ++i) out += (i ? ", " : "") + e.possible[i].name;
    out += "]";
  }
  return out;
}

void render_section(std::string& out, const std::string& title, const std::vector<HelpEntry>& entries,
                    bool long_help, std::size_t width) {
  if (entries.empty()) return;
  // Rows in the long layout end with a blank line and short ones do not, so the separating line
  // break is added only when it is not already there.
  const bool blank_line_before = out.size() >= 2 && out.compare(out.size() - 2, 2, "\n\n") == 0;
  out += (blank_line_before ? "" : "\n") + title + ":\n";
  for (const HelpEntry& e : entries) {
    if (!long_help) {
      std::string line = "  " + e.left;
      // The comparison keeps the unsigned subtraction from wrapping when the left column is wider
      // than width.
      line += std::string(width > e.left.size() ? width - e.left.size() : 0, ' ') + "  " + e.help +
              short_suffix(e);
      out += line + "\n";
      continue;
    }
    out += "  " + e.left + "\n";
    const std::string& text = e.long_help.empty() ? e.help : e.long_help;
    if (!text.empty()) out += indent_lines(text, 10);
    if (e.default_value) out += "\n          [default: " + *e.default_value + "]\n";
    if (!e.possible.empty()) {
      // One value with a help text is enough to switch the whole list to one line per value;
      // otherwise the names are joined in a single bracket.
      bool with_help =
          std::any_of(e.possible.begin(), e.possible.end(), [](auto& p) { return !p.help.empty(); });
      if (with_help) {
        out += "\n          Possible values:\n";
        for (const PossibleValue& p : e.possible) out += "          - " + p.name + ": " + p.help + "\n";
      } else {
        std::string suffix;
        for (std::size_t i = 0; i < e.possible.size(); ++i) suffix += (i ? ", " : "") + e.possible[i].name;
        out += "\n          [possible values: " + suffix + "]\n";
      }
    }
    out += "\n";
  }
}

}  // namespace

std::string render_help(const Command& command, bool long_help, const std::string& path) {
  std::string out;
  const std::string& about = long_help && !command.long_about.empty() ? command.long_about : command.about;
  if (!about.empty()) out += about + "\n\n";
  out += usage_line(command, path) + "\n";

  std::vector<HelpEntry> commands;
  for (const Command& c : command.subcommands) {
    if (!c.hidden) commands.push_back({c.name, c.about, "", {}, std::nullopt});
  }
  // The help entry depends on the full list, hidden subcommands included, because run accepts
  // "help" whenever the command has any subcommand.
  if (!command.subcommands.empty()) {
    commands.push_back(
        {"help", "Print this message or the help of the given subcommand(s)", "", {}, std::nullopt});
  }
  std::vector<HelpEntry> positionals;
  // Keeps the headings in order of first use, which the sorted map cannot do. Starting with the
  // empty heading puts "Options" before the named sections.
  std::vector<std::string> headings{""};
  std::map<std::string, std::vector<HelpEntry>> sections;
  for (const Arg& a : command.args) {
    if (a.hidden) continue;
    HelpEntry e{option_left(a), a.help, a.long_help, a.possible_values, a.default_value};
    if (a.long_name.empty()) {
      positionals.push_back(std::move(e));
      continue;
    }
    if (std::find(headings.begin(), headings.end(), a.heading) == headings.end())
      headings.push_back(a.heading);
    sections[a.heading].push_back(std::move(e));
  }
  sections[""].push_back({"-h, --help", std::string(kHelpShort), std::string(kHelpLong), {}, std::nullopt});
  if (!command.version.empty())
    sections[""].push_back({"-V, --version", "Print version", "", {}, std::nullopt});
  if (long_help)
    sections[""][sections[""].size() - (command.version.empty() ? 1 : 2)].help = std::string(kHelpLong);

  // One width is shared by all option sections so that their help columns line up across headings;
  // commands and positionals are each measured on their own.
  std::size_t width = 0;
  for (auto& [heading, entries] : sections) {
    for (auto& e : entries) width = std::max(width, e.left.size());
  }
  std::size_t command_width = 0;
  for (auto& e : commands) command_width = std::max(command_width, e.left.size());
  std::size_t positional_width = 0;
  for (auto& e : positionals) positional_width = std::max(positional_width, e.left.size());

  // Subcommands keep the one-line layout even in the long help.
  render_section(out, "Commands", commands, false, command_width);
  render_section(out, "Arguments", positionals, long_help, positional_width);
  for (const std::string& heading : headings) {
    render_section(out, heading.empty() ? "Options" : heading, sections[heading], long_help, width);
  }
  // The last long row leaves a blank line behind; trimming it makes the text end in a single line
  // break.
  if (long_help) {
    while (out.size() >= 2 && out[out.size() - 1] == '\n' && out[out.size() - 2] == '\n') out.pop_back();
  }
  return out;
}

// Help and version text, with code 0, goes to standard output, and errors go to standard error. It
// does not return, and std::exit does not destroy the callers' local objects.
void exit_with(const Exit& exit) {
  FILE* stream = exit.code == 0 ? stdout : stderr;
  std::fwrite(exit.text.data(), 1, exit.text.size(), stream);
  std::fflush(stream);
  std::exit(exit.code);
}

namespace {

// State of one parse. It refers to the caller's command tree and argv without copying them, so
// both must outlive it. pos is the next unread token, and the methods that consume one advance it.
struct Parser {
  const Command& root;
  const std::vector<std::string>& argv;
  std::size_t pos = 0;

  Exit error(const Command& cmd, const std::string& path, const std::string& message) {
    return Exit{2, "error: " + message + "\n\n" + usage_line(cmd, path) +
                       "\n\nFor more information, try '--help'.\n"};
  }

  // Lets "-5" pass as a value or positional instead of an option. For the same reason a short
  // option named by a digit could not be reached.
  static bool looks_negative_number(const std::string& t) {
    return t.size() > 1 && t[0] == '-' && std::isdigit(static_cast<unsigned char>(t[1]));
  }

  // Validates and converts one value; stores it.
  std::optional<Exit> store(const Command& cmd, const std::string& path, const Arg& a,
                            const std::string& text, Matches& m) {
    // The word list is checked before any conversion, and it binds default_value and
    // default_missing too, since both are stored through here.
    if (!a.possible_values.empty()) {
      bool known = std::any_of(a.possible_values.begin(), a.possible_values.end(),
                               [&](const PossibleValue& p) { return p.name == text; });
      if (!known) {
        std::string list;
        for (std::size_t i = 0; i < a.possible_values.size(); ++i)
          list += (i ? ", " : "") + a.possible_values[i].name;
        return error(
            cmd, path,
            "invalid value '" + text + "' for '" + arg_display(a) + "'\n  [possible values: " + list + "]");
      }
    }
    // Without a converter the text is kept as a string and must be UTF-8. With one, the converter
    // gets the raw text and its own error ends the message.
    if (!a.parse) {
      if (!is_utf8(text)) return error(cmd, path, "invalid UTF-8 was detected in one or more arguments");
      m.set(a.id, text);
      return std::nullopt;
    }
    auto parsed = a.parse(text);
    if (!parsed) {
      const std::string shown = a.shown ? a.shown(text) : text;
      return error(cmd, path,
                   "invalid value '" + shown + "' for '" + arg_display(a) + "': " + parsed.error());
    }
    m.set(a.id, std::move(*parsed));
    return std::nullopt;
  }

  // Reads tokens for one command until argv ends or a subcommand has taken the rest, then applies
  // the checks between arguments. The first problem found ends the parse, so earlier tokens decide
  // which error is reported.
  Result<Matches, Exit> run(const Command& cmd, const std::string& path, bool is_root) {
    Matches m;
    // Ids given on the command line. Defaults are never entered here, so they cannot cause a
    // conflict, meet a requirement or put an argument's groups into the result.
    std::set<std::string> seen;
    std::size_t next_positional = 0;
    std::vector<const Arg*> positionals;
    for (const Arg& a : cmd.args) {
      if (a.long_name.empty()) positionals.push_back(&a);
    }
    bool only_positional = false;

    // Called before the value is read, so a repeated option is reported as repeated even when its
    // value is missing or bad.
    auto occurrence = [&](const Arg& a) -> std::optional<Exit> {
      if (!seen.insert(a.id).second) {
        return error(cmd, path, "the argument '" + arg_display(a) + "' cannot be used multiple times");
      }
      return std::nullopt;
    };

    while (pos < argv.size()) {
      const std::string tok = argv[pos++];
      // Only the first "--" is a separator; a second one is taken as a positional value.
      if (!only_positional && tok == "--") {
        only_positional = true;
        continue;
      }
      if (!only_positional && tok.rfind("--", 0) == 0) {
        std::string name = tok.substr(2);
        std::optional<std::string> inline_value;
        // Splits at the first '=' only: "--set=a=b" gives the name "set" and the value "a=b",
        // while "--set=" gives an empty value, which differs from having none.
        if (auto eq = name.find('='); eq != std::string::npos) {
          inline_value = name.substr(eq + 1);
          name = name.substr(0, eq);
        }
        // Answered at once, so later tokens are not looked at and no conflict or requirement is
        // checked. An argument declared with the long name "help" would never be found.
        if (name == "help") return Err(Exit{0, render_help(cmd, true, path)});
        if (name == "version" && is_root && !cmd.version.empty()) {
          return Err(Exit{0, cmd.name + " " + cmd.version + "\n"});
        }
        const Arg* a = cmd.find_long(name);
        if (!a) return Err(error(cmd, path, "unexpected argument '" + tok + "' found"));
        if (auto e = occurrence(*a)) return Err(*e);
        if (auto e = take_value(cmd, path, *a, inline_value, m)) return Err(*e);
        continue;
      }
      if (!only_positional && tok.size() > 1 && tok[0] == '-' && !looks_negative_number(tok)) {
        const char c = tok[1];
        if (c == 'h') return Err(Exit{0, render_help(cmd, false, path)});
        if (c == 'V' && is_root && !cmd.version.empty())
          return Err(Exit{0, cmd.name + " " + cmd.version + "\n"});
        const Arg* a = cmd.find_short(c);
        if (!a) return Err(error(cmd, path, "unexpected argument '-" + std::string(1, c) + "' found"));
        if (auto e = occurrence(*a)) return Err(*e);
        std::optional<std::string> inline_value;
        // Everything after the letter is its value: "-n5" and "-n=5" both give "5". Short flags
        // therefore cannot be combined, as "-ab" means a with the value "b".
        if (tok.size() > 2) inline_value = tok.substr(tok[2] == '=' ? 3 : 2);
        if (auto e = take_value(cmd, path, *a, inline_value, m)) return Err(*e);
        continue;
      }
      // A positional token: a subcommand name, the parser's help subcommand or a positional argument.
      if (!only_positional && !cmd.subcommands.empty()) {
        if (tok == "help") return Err(help_subcommand(cmd, path));
        const Command* sub = cmd.find_subcommand(tok);
        if (!sub) return Err(error(cmd, path, "unrecognized subcommand '" + tok + "'"));
        // The nested call reads the remaining tokens, so the loop can stop afterwards. Errors
        // inside the subcommand come out before this command's own conflicts and requirements are
        // checked.
        auto sub_matches = run(*sub, path + " " + sub->name, false);
        if (!sub_matches) return sub_matches;
        m.set_subcommand(sub->name, std::move(*sub_matches));
        break;
      }
      if (next_positional >= positionals.size()) {
        return Err(error(cmd, path, "unexpected argument '" + tok + "' found"));
      }
      const Arg& a = *positionals[next_positional++];
      seen.insert(a.id);
      if (auto e = store(cmd, path, a, tok, m)) return Err(*e);
    }

    // Each given argument tests its own list, so a conflict is found even when just one of the two
    // declares it.
    for (const Arg& a : cmd.args) {
      if (!seen.count(a.id)) continue;
      for (const std::string& other : a.conflicts_ids) {
        if (seen.count(other)) {
          const Arg* o = cmd.find_id(other);
          return Err(error(cmd, path,
                           "the argument '" + arg_display(a) + "' cannot be used with '" +
                               (o ? arg_display(*o) : other) + "'"));
        }
      }
    }
    for (const Arg& a : cmd.args) {
      if (!seen.count(a.id)) continue;
      // Gathers everything the argument still needs, so that one message names it all.
      std::string missing;
      for (const std::string& other : a.requires_ids) {
        if (seen.count(other)) continue;
        const Arg* o = cmd.find_id(other);
        missing += "\n  " + (o ? arg_display(*o) : other);
      }
      if (!missing.empty())
        return Err(error(cmd, path, "the following required arguments were not provided:" + missing));
    }
    for (const Arg& a : cmd.args) {
      if (seen.count(a.id)) {
        for (const std::string& g : a.groups) m.add_group(g);
      } else if (a.default_value) {
        // Defaults pass the same validation as typed values, so an unacceptable default makes the
        // parse fail whenever the argument is left out.
        if (auto e = store(cmd, path, a, *a.default_value, m)) return Err(*e);
      }
    }
    return m;
  }

  // Reads the value an option needs, from the text attached to it or from the next token, and
  // stores it. The caller has already moved pos past the option itself.
  std::optional<Exit> take_value(const Command& cmd, const std::string& path, const Arg& a,
                                 const std::optional<std::string>& inline_value, Matches& m) {
    switch (a.kind) {
      case ArgKind::Flag:
        if (inline_value) {
          return error(cmd, path,
                       "unexpected value '" + *inline_value + "' for '" + arg_display(a) +
                           "' found; no more were expected");
        }
        m.set(a.id, true);
        return std::nullopt;
      case ArgKind::OptionalValue:
        if (inline_value) return store(cmd, path, a, *inline_value, m);
        // Only one of the accepted words is taken as the value, so that a subcommand may follow.
        if (pos < argv.size() && std::any_of(a.possible_values.begin(), a.possible_values.end(),
                                             [&](const PossibleValue& p) { return p.name == argv[pos]; })) {
          return store(cmd, path, a, argv[pos++], m);
        }
        // A bare option stores default_missing and leaves the next token unread. If no possible
        // values are declared, a value can be given only in attached form.
        return store(cmd, path, a, a.default_missing, m);
      case ArgKind::Value:
        if (inline_value) return store(cmd, path, a, *inline_value, m);
        // A next token that looks like an option, "--" included, is not taken as the value, but a
        // single "-" and negative numbers are. Other values starting with a dash need the attached
        // form, as in "--name=-x".
        if (pos >= argv.size() ||
            (argv[pos].size() > 1 && argv[pos][0] == '-' && !looks_negative_number(argv[pos]))) {
          return error(cmd, path, "a value is required for '" + arg_display(a) + "' but none was supplied");
        }
        return store(cmd, path, a, argv[pos++], m);
    }
    return std::nullopt;
  }

  // Follows the remaining words down the tree: "help a b" shows the long help of b under the path
  // ending in "a b". An unknown word is reported with the usage of the command where "help" was
  // typed.
  Exit help_subcommand(const Command& cmd, const std::string& path) {
    const Command* target = &cmd;
    std::string target_path = path;
    while (pos < argv.size()) {
      const std::string& name = argv[pos++];
      const Command* sub = target->find_subcommand(name);
      if (!sub) return error(cmd, path, "unrecognized subcommand '" + name + "'");
      target = sub;
      target_path += " " + name;
    }
    return Exit{0, render_help(*target, true, target_path)};
  }
};

}  // namespace

// Parsing starts at the first element, so argv must not include the program name; the usage lines
// take that from command.name.
Result<Matches, Exit> parse(const Command& command, const std::vector<std::string>& argv) {
  Parser p{command, argv};
  return p.run(command, command.name, true);
}

}  // namespace korva::qel_logger::args
