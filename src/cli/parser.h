// A table-driven command-line parser. The command tables are data
// (cli/table.cpp); this parser reads an argument vector against them and
// renders help, version and usage errors.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vs::cli {

struct EnumValue {
  std::string_view name;
  std::string_view help;
};

enum class ValueType : uint8_t { None, Path, Text, U8, U16, U64, Enum };

// One argument of a command: a positional argument, an option taking a value
// (once, or repeatedly for a list), or a flag.
struct ArgSpec {
  std::string_view field;       // record field (keep_open)
  std::string_view long_name;   // option name without dashes; empty for a positional
  char short_name = 0;
  std::string_view value_name;  // SPEC, OUT, KEY=VALUE
  ValueType type = ValueType::None;  // None: a flag
  bool repeatable = false;
  bool required = false;
  std::string_view required_unless;  // field of a flag that lifts `required`
  std::string_view default_value;
  std::span<const EnumValue> values;
  std::vector<std::string_view> conflicts;  // fields
  std::vector<std::string_view> requires_;  // fields
  std::string_view help;

  bool positional() const { return long_name.empty(); }
  bool flag() const { return type == ValueType::None; }
};

struct CommandSpec {
  std::string_view name;
  std::string_view about;
  std::string_view long_about;  // shown by --help in place of the about
  bool hidden = false;
  std::vector<ArgSpec> args;
  std::vector<CommandSpec> subcommands;
  bool subcommand_required = false;
  bool help_subcommand = false;  // a generated `help` command
  std::string_view version;      // root only
};

// What a successful parse matched: the chosen command path (for example
// {"config", "sap"}) and each given argument's values, by field.
struct Matches {
  std::vector<std::string> path;
  std::map<std::string, std::vector<std::string>, std::less<>> values;
  std::map<std::string, bool, std::less<>> flags;

  bool flag(std::string_view field) const;
  std::optional<std::string> value(std::string_view field) const;
  std::vector<std::string> list(std::string_view field) const;
};

// Why the parser stopped: help or version (to stdout, exit 0), or a usage
// error (to stderr, exit 2). `text` is complete, with its final newline.
struct ParseStop {
  bool to_stdout = false;
  int exit_code = 2;
  std::string text;
};

// Parses argv (argv[0] is the program name) against `root`.
std::variant<Matches, ParseStop> parse(const CommandSpec& root, std::span<const std::string> argv);

// The help text of a command (long: --help, short: -h).
std::string render_help(const CommandSpec& root, std::span<const CommandSpec* const> chain, bool long_help);

}  // namespace vs::cli
