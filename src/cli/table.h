// The command tables of `vornstead` and the typed command read from a parse.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/version.h"
#include "cli/parser.h"

namespace vs::cli {

// The root command with its eleven commands, built once per process.
const CommandSpec& command_table();

enum class AuthorArg : uint8_t { Auto, Rules, Llm };
enum class RecordingDetailArg : uint8_t { Full, Low, Off };
enum class ExportFormat : uint8_t { ToscaJson };

// The parsed command line. Each command's fields are read from `args` by
// their field names (`spec`, `keep_open`, ...), typed through the accessors.
struct Command {
  enum class Kind : uint8_t {
    Config,
    Record,
    Run,
    McpStdio,
    Capture,
    Audit,
    Doctor,
    AuthorFromDoc,
    Export,
    AuthorFromCode,
    Heal,
  };
  Kind kind = Kind::Run;
  std::string name;           // "run", "config", ...
  std::string config_action;  // for `config`: "sap", "fiori", "ai", "show", "path", "skill"
  Matches args;

  bool flag(std::string_view field) const { return args.flag(field); }
  std::optional<std::string> value(std::string_view field) const { return args.value(field); }
  std::vector<std::string> list(std::string_view field) const { return args.list(field); }
  // A field with a default always has a value after a parse.
  std::string text(std::string_view field) const { return args.value(field).value_or(""); }
  uint64_t number(std::string_view field) const;
  AuthorArg author() const;
  RecordingDetailArg recording_detail() const;
};

struct Cli {
  Command command;
};

// Reads a successful parse into a `Cli`; the failures guard a table and a
// reader that disagree.
Result<Cli, std::string> read_cli(const Matches& m);

}  // namespace vs::cli
