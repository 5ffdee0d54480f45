// The command tables of `vornstead` and the typed command read from a parse.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
  // One value per row of cli/commands.def, in its order.
  enum class Kind : uint8_t {
#define VS_CLI_COMMAND(kind, name, builder) kind,
#include "cli/commands.def"
#undef VS_CLI_COMMAND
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

// Each command's kind with its name on the command line, in the table's
// order.
inline constexpr std::pair<Command::Kind, std::string_view> kCommandNames[] = {
#define VS_CLI_COMMAND(kind, name, builder) {Command::Kind::kind, name},
#include "cli/commands.def"
#undef VS_CLI_COMMAND
};

// The kind of the command named `name` ("run", "mcp-stdio", ...); none for
// a name the table does not have.
std::optional<Command::Kind> command_kind(std::string_view name);

struct Cli {
  Command command;
};

// Reads a successful parse into a `Cli`; the failures guard a table and a
// reader that disagree.
Result<Cli, std::string> read_cli(const Matches& m);

}  // namespace vs::cli
