/*
 * Walks an argument vector against a tree of command tables and yields either the matched values
 * or a finished message with an exit code. `parse` makes one pass: tokens first pick subcommands,
 * which extends a chain of pointers into the tables, and from the innermost command on they are
 * recorded as flags, options and positionals. Each value is checked as it arrives; rules between
 * arguments wait for `validate` after the loop, and defaults are filled in last. Errors and help
 * are built from that same chain, so they describe the command reached so far.
 */
#include "cli/parser.h"

#include <algorithm>
#include <variant>

#include "base/number.h"
#include "base/unicode.h"

namespace vs::cli {

// An absent field reads as false, so a field name with no matching flag looks the same as a flag
// not given.
bool Matches::flag(std::string_view field) const {
  auto it = flags.find(field);
  return it != flags.end() && it->second;
}

// The last value wins when an argument was repeated. A default that `parse` filled in is returned
// like a typed value.
std::optional<std::string> Matches::value(std::string_view field) const {
  auto it = values.find(field);
  if (it == values.end() || it->second.empty()) return std::nullopt;
  return it->second.back();
}

// Returns a copy in command-line order, empty when there is neither a given value nor a default.
std::vector<std::string> Matches::list(std::string_view field) const {
  auto it = values.find(field);
  return it == values.end() ? std::vector<std::string>{} : it->second;
}

namespace {

using Chain = std::vector<const CommandSpec*>;

std::string program_path(const Chain& chain) {
  std::string out;
  for (const auto* c : chain) {
    if (!out.empty()) out += ' ';
    out += c->name;
  }
  return out;
}

// "--out <OUT>", "--json", "<SPEC>"
std::string arg_display(const ArgSpec& a) {
  if (a.positional()) return "<" + std::string(a.value_name) + ">";
  std::string out = "--" + std::string(a.long_name);
  if (!a.flag()) out += " <" + std::string(a.value_name) + ">";
  return out;
}

// A command with subcommands shows only `<COMMAND>`. Otherwise optional options collapse into
// `[OPTIONS]`, required ones are spelled out, and positionals come last: a required `--out <OUT>`
// and a required SPEC give `--out <OUT> <SPEC>` after the program path.
std::string usage(const Chain& chain) {
  const CommandSpec& cmd = *chain.back();
  std::string out = "Usage: " + program_path(chain);
  if (!cmd.subcommands.empty()) {
    out += " <COMMAND>";
    return out;
  }
  bool optional_opts = false;
  for (const auto& a : cmd.args)
    if (!a.positional() && !a.required) optional_opts = true;
  if (optional_opts) out += " [OPTIONS]";
  for (const auto& a : cmd.args)
    if (!a.positional() && a.required) out += " " + arg_display(a);
  for (const auto& a : cmd.args)
    if (a.positional()) out += a.required ? " " + arg_display(a) : " [" + std::string(a.value_name) + "]";
  return out;
}

ParseStop usage_error(const Chain& chain, const std::string& msg) {
  return ParseStop{false, 2,
                   "error: " + msg + "\n\n" + usage(chain) + "\n\nFor more information, try '--help'.\n"};
}

// Unlike `usage_error`, this leaves out the usage line; it serves problems with one value rather
// than with the shape of the command line.
ParseStop value_error(const std::string& msg) {
  return ParseStop{false, 2, "error: " + msg + "\n\nFor more information, try '--help'.\n"};
}

std::string possible_values(const ArgSpec& a) {
  std::string out;
  for (size_t i = 0; i < a.values.size(); ++i) {
    if (i) out += ", ";
    out += a.values[i].name;
  }
  return out;
}

// Checks one value against its argument's type.
std::optional<ParseStop> check_value(const ArgSpec& a, const std::string& v) {
  std::string shown = "'" + arg_display(a) + "'";
  // This comes before the switch because the later messages quote the value; this one does not, so
  // no malformed bytes reach the output.
  if (!is_valid_utf8(v)) return value_error("invalid UTF-8 was detected in one or more arguments");
  switch (a.type) {
    // An empty value can arrive as `--out=`. Paths refuse it here, while Text falls through to the
    // default case and accepts it.
    case ValueType::Path:
      if (v.empty())
        return value_error("a value is required for " + shown + " but none was supplied");
      return std::nullopt;
    case ValueType::Enum:
      for (const auto& e : a.values)
        if (e.name == v) return std::nullopt;
      return ParseStop{false, 2,
                       "error: invalid value '" + v + "' for " + shown + "\n  [possible values: " +
                           possible_values(a) + "]\n\nFor more information, try '--help'.\n"};
    case ValueType::U8:
    case ValueType::U16:
    case ValueType::U64: {
      std::string prefix = "invalid value '" + v + "' for " + shown + ": ";
      if (v.empty()) return value_error(prefix + "cannot parse integer from empty string");
      // The upper bound also appears in the message: 300 for a U8 gives "300 is not in 0..=255".
      uint64_t max = a.type == ValueType::U8 ? 255 : a.type == ValueType::U16 ? 65535 : UINT64_MAX;
      if (auto n = parse_u64(v)) {
        if (*n > max)
          return value_error(prefix + std::to_string(*n) + " is not in 0..=" + std::to_string(max));
        // Only the check happens here. The value stays stored as text, so whoever reads it has to
        // convert it again.
        return std::nullopt;
      }
      // A negative number for the narrow types gets the range message. It can only arrive inline,
      // as in `--n=-1`, or after `--`, since a separate `-1` is taken for an option.
      if (auto n = parse_i64(v); n && a.type != ValueType::U64)
        return value_error(prefix + std::to_string(*n) + " is not in 0..=" + std::to_string(max));
      bool digits = !v.empty() && std::all_of(v.begin() + (v[0] == '+' || v[0] == '-'), v.end(),
                                              [](char c) { return c >= '0' && c <= '9'; });
      // `all_of` is true for an empty range, so a lone "+" counts as digits above; the size test
      // sends it on to the invalid digit message.
      if (digits && v.size() > 1)
        return value_error(prefix + "number too large to fit in target type");
      return value_error(prefix + "invalid digit found in string");
    }
    default: return std::nullopt;
  }
}

// One entry per distinct argument, in order of first appearance. A repeated argument adds values
// but no second entry.
struct Given {
  const ArgSpec* arg;
  size_t order;
};

// Conflicts are reported before missing arguments, and only the first conflict found is shown,
// while missing arguments are gathered into one message. Presence is judged by `given`, so a
// default value never counts as the user having supplied something.
std::optional<ParseStop> validate(const Chain& chain, const std::vector<Given>& given,
                                  const Matches& m) {
  const CommandSpec& cmd = *chain.back();
  auto is_given = [&](std::string_view field) {
    return std::any_of(given.begin(), given.end(), [&](const Given& g) { return g.arg->field == field; });
  };
  auto by_field = [&](std::string_view field) -> const ArgSpec* {
    for (const auto& a : cmd.args)
      if (a.field == field) return &a;
    return nullptr;
  };
  // Conflicts are symmetric: whichever side declares the pair.
  for (size_t j = 0; j < given.size(); ++j) {
    // With i < j each pair is looked at once, and the argument that was typed first is named first
    // in the message.
    for (size_t i = 0; i < j; ++i) {
      const ArgSpec* a = given[i].arg;
      const ArgSpec* b = given[j].arg;
      bool clash = std::find(a->conflicts.begin(), a->conflicts.end(), b->field) != a->conflicts.end() ||
                   std::find(b->conflicts.begin(), b->conflicts.end(), a->field) != b->conflicts.end();
      if (clash)
        return usage_error(chain, "the argument '" + arg_display(*a) + "' cannot be used with '" +
                                      arg_display(*b) + "'");
    }
  }
  std::vector<std::string> missing;
  for (const auto& g : given)
    for (auto req : g.arg->requires_)
      if (!is_given(req))
        if (const ArgSpec* r = by_field(req)) {
          std::string d = arg_display(*r);
          // Two given arguments may require the same third one; it is listed once.
          if (std::find(missing.begin(), missing.end(), d) == missing.end()) missing.push_back(d);
        }
  for (const auto& a : cmd.args) {
    if (!a.required || is_given(a.field)) continue;
    // The lookup goes through `flags`, so only an argument of flag type can lift the requirement.
    if (!a.required_unless.empty() && m.flag(a.required_unless)) continue;
    missing.push_back(arg_display(a));
  }
  if (!missing.empty()) {
    std::string msg = "the following required arguments were not provided:";
    for (const auto& d : missing) msg += "\n  " + d;
    return usage_error(chain, msg);
  }
  return std::nullopt;
}

}  // namespace

std::variant<Matches, ParseStop> parse(const CommandSpec& root, std::span<const std::string> argv) {
  Chain chain{&root};
  Matches m;
  std::vector<Given> given;
  // Set by the first `--` and never cleared; from then on tokens starting with a dash, including a
  // second `--`, are positionals.
  bool only_positionals = false;

  auto help_stop = [&](bool long_help) {
    return ParseStop{true, 0, render_help(root, chain, long_help)};
  };

  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& tok = argv[i];
    // This refers to the table entry, not to the slot in `chain`, so a later `push_back` that
    // reallocates the chain does not leave it dangling.
    const CommandSpec& cur = *chain.back();

    // While the current command still has subcommands, its own `args` are not consulted; options
    // are recognised only after the innermost command has been named.
    if (!cur.subcommands.empty()) {
      if (tok == "-h" || tok == "--help") return help_stop(tok == "--help");
      if (!cur.version.empty() && (tok == "-V" || tok == "--version"))
        return ParseStop{true, 0, std::string(cur.name) + " " + std::string(cur.version) + "\n"};
      if (!tok.empty() && tok[0] == '-')
        return usage_error(chain, "unexpected argument '" + tok + "' found");
      if (cur.help_subcommand && tok == "help") {
        // `help a b` shows the long help of the named command.
        for (size_t k = i + 1; k < argv.size(); ++k) {
          const CommandSpec& c = *chain.back();
          auto it = std::find_if(c.subcommands.begin(), c.subcommands.end(),
                                 [&](const CommandSpec& s) { return s.name == argv[k]; });
          if (it == c.subcommands.end())
            return usage_error(chain, "unrecognized subcommand '" + argv[k] + "'");
          // The chain grows with each name found, so an unknown name later in the list is reported
          // with the usage of the last command that did match.
          chain.push_back(&*it);
        }
        return help_stop(true);
      }
      auto it = std::find_if(cur.subcommands.begin(), cur.subcommands.end(),
                             [&](const CommandSpec& s) { return s.name == tok; });
      if (it == cur.subcommands.end()) return usage_error(chain, "unrecognized subcommand '" + tok + "'");
      chain.push_back(&*it);
      // The root is not part of the path, so the path is one shorter than the chain.
      m.path.emplace_back(tok);
      continue;
    }

    // A caller must pass a value for anything but a flag, because `v` is dereferenced without a
    // test below.
    auto record = [&](const ArgSpec& a, std::optional<std::string> v) -> std::optional<ParseStop> {
      // Comparing addresses works because `a` refers to an element of the command table and not to
      // a copy.
      bool seen = std::any_of(given.begin(), given.end(), [&](const Given& g) { return g.arg == &a; });
      if (seen && !a.repeatable)
        return usage_error(chain, "the argument '" + arg_display(a) + "' cannot be used multiple times");
      if (!seen) given.push_back(Given{&a, given.size()});
      if (a.flag()) {
        m.flags[std::string(a.field)] = true;
        return std::nullopt;
      }
      // The check precedes the store, so a rejected value never enters `values`.
      if (auto e = check_value(a, *v)) return e;
      m.values[std::string(a.field)].push_back(*v);
      return std::nullopt;
    };

    if (!only_positionals && tok == "--") {
      only_positionals = true;
      continue;
    }
    // The size test lets a lone `-` and an empty token through as positionals.
    if (!only_positionals && tok.size() > 1 && tok[0] == '-') {
      // Help takes effect when it is reached: an error in an earlier token wins, later tokens are
      // not read, and missing required arguments do not matter.
      if (tok == "-h" || tok == "--help") return help_stop(tok == "--help");
      const ArgSpec* a = nullptr;
      std::optional<std::string> inline_value;
      if (tok.rfind("--", 0) == 0) {
        std::string name = tok.substr(2);
        // Splits at the first `=` only, so `--var=a=b` gives the name `var` and the value `a=b`.
        if (auto eq = name.find('='); eq != std::string::npos) {
          inline_value = name.substr(eq + 1);
          name = name.substr(0, eq);
        }
        for (const auto& x : cur.args)
          if (!x.positional() && x.long_name == name) a = &x;
      } else {
        for (const auto& x : cur.args)
          if (x.short_name == tok[1]) a = &x;
        // Both `-ofile` and `-o=file` yield `file`. The rest of the token is always a value, so
        // short flags cannot be bundled: for a flag `-a`, `-ab` is refused just below.
        if (a && tok.size() > 2) inline_value = tok.substr(tok[2] == '=' ? 3 : 2);
      }
      if (!a) return usage_error(chain, "unexpected argument '" + tok + "' found");
      if (a->flag()) {
        if (inline_value)
          return usage_error(chain, "unexpected value '" + *inline_value + "' for '" + arg_display(*a) +
                                        "' found; no more were expected");
        if (auto e = record(*a, std::nullopt)) return *e;
        continue;
      }
      if (!inline_value) {
        // A following token that looks like an option is not consumed as the value, though a lone
        // `-` is. A value that starts with a dash must be written inline, as `--name=-x`.
        if (i + 1 >= argv.size() || (argv[i + 1].size() > 1 && argv[i + 1][0] == '-'))
          return value_error("a value is required for '" + arg_display(*a) + "' but none was supplied");
        inline_value = argv[++i];
      }
      if (auto e = record(*a, inline_value)) return *e;
      continue;
    }
    // A positional argument.
    const ArgSpec* pos = nullptr;
    for (const auto& x : cur.args)
      if (x.positional() && !m.values.count(x.field)) pos = &x;
    if (!pos) return usage_error(chain, "unexpected argument '" + tok + "' found");
    if (auto e = record(*pos, tok)) return *e;
  }

  const CommandSpec& cur = *chain.back();
  if (!cur.subcommands.empty()) {
    // No command given: the command's help, as a usage error.
    return ParseStop{false, 2, render_help(root, chain, false)};
  }
  if (auto e = validate(chain, given, m)) return *e;
  // Defaults for what was not given.
  for (const auto& a : cur.args)
    if (!a.flag() && !a.default_value.empty() && !m.values.count(a.field))
      m.values[std::string(a.field)].emplace_back(a.default_value);
  // Defaults now sit in `values` beside typed input and cannot be told apart from it. They bypass
  // `check_value`, so the tables must hold defaults valid for their type.
  return m;
}

namespace {

std::string arg_label(const ArgSpec& a) {
  if (a.positional()) return "<" + std::string(a.value_name) + ">";
  // Four spaces take the width of `-x, `, which keeps the long names aligned whether or not there
  // is a short one.
  std::string out = a.short_name ? std::string("-") + a.short_name + ", " : "    ";
  out += "--" + std::string(a.long_name);
  if (!a.flag()) out += " <" + std::string(a.value_name) + ">";
  return out;
}

// True when the long layout has something to add: a longer description, or help on at least one
// enum value.
bool has_long_help(const CommandSpec& cmd) {
  if (!cmd.long_about.empty()) return true;
  for (const auto& a : cmd.args)
    for (const auto& v : a.values)
      if (!v.help.empty()) return true;
  return false;
}

}  // namespace

// The chain must not be empty, as its last element is the command described. The short form puts
// arguments in two columns; the long form gives each its own block.
std::string render_help(const CommandSpec& root, std::span<const CommandSpec* const> chain_span,
                        bool long_help) {
  Chain chain(chain_span.begin(), chain_span.end());
  const CommandSpec& cmd = *chain.back();
  // With nothing more to say, the long help is the short one.
  if (long_help && !has_long_help(cmd)) long_help = false;
  std::string out;
  std::string_view about = long_help && !cmd.long_about.empty() ? cmd.long_about : cmd.about;
  if (!about.empty()) out += std::string(about) + "\n\n";
  out += usage(chain) + "\n";

  if (!cmd.subcommands.empty()) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& s : cmd.subcommands)
      if (!s.hidden) rows.emplace_back(std::string(s.name), std::string(s.about));
    if (cmd.help_subcommand)
      rows.emplace_back("help", "Print this message or the help of the given subcommand(s)");
    size_t w = 0;
    for (const auto& r : rows) w = std::max(w, r.first.size());
    out += "\nCommands:\n";
    // Pads to the widest name plus two: with a widest name of 6, a name of 3 gets 5 spaces, so the
    // descriptions start in one column.
    for (const auto& r : rows) out += "  " + r.first + std::string(w - r.first.size() + 2, ' ') + r.second + "\n";
  }

  std::vector<const ArgSpec*> positionals, options;
  for (const auto& a : cmd.args) (a.positional() ? positionals : options).push_back(&a);
  bool long_differs = has_long_help(cmd);

  auto suffix = [&](const ArgSpec& a) {
    std::string s;
    if (!a.default_value.empty()) s += " [default: " + std::string(a.default_value) + "]";
    // The long layout lists the possible values in a block of their own, so they are inlined only
    // in the short one.
    if (!a.values.empty() && !long_help) s += " [possible values: " + possible_values(a) + "]";
    return s;
  };

  std::vector<std::pair<std::string, std::string>> arg_rows, opt_rows;
  for (const auto* a : positionals) arg_rows.emplace_back(arg_label(*a), std::string(a->help) + suffix(*a));
  for (const auto* a : options) opt_rows.emplace_back(arg_label(*a), std::string(a->help) + suffix(*a));
  // Help and version are added by hand because `parse` handles them itself, without an entry in
  // the tables.
  opt_rows.emplace_back("-h, --help", long_help || !long_differs ? "Print help"
                                                                 : "Print help (see more with '--help')");
  if (!cmd.version.empty()) opt_rows.emplace_back("-V, --version", "Print version");

  if (!long_help) {
    // One width covers both groups, so the help column lines up across Arguments and Options.
    size_t w = 0;
    for (const auto& r : arg_rows) w = std::max(w, r.first.size());
    for (const auto& r : opt_rows) w = std::max(w, r.first.size());
    auto emit = [&](const auto& rows) {
      for (const auto& r : rows) {
        std::string line = "  " + r.first;
        if (!r.second.empty()) line += std::string(w - r.first.size() + 2, ' ') + r.second;
        out += line + "\n";
      }
    };
    if (!arg_rows.empty()) {
      out += "\nArguments:\n";
      emit(arg_rows);
    }
    out += "\nOptions:\n";
    emit(opt_rows);
    return out;
  }

  // Long help: each argument on its own line, its help indented below.
  auto emit_long = [&](const ArgSpec* a, const std::string& label, std::string_view help) {
    out += "  " + label + "\n";
    // Tracks whether something was already printed under the label, so that blank lines separate
    // the parts but none directly follows the label.
    bool any = false;
    if (!help.empty()) {
      out += "          " + std::string(help) + "\n";
      any = true;
    }
    if (a && !a->values.empty()) {
      if (any) out += "\n";
      out += "          Possible values:\n";
      size_t w = 0;
      for (const auto& v : a->values) w = std::max(w, v.name.size());
      for (const auto& v : a->values) {
        out += "          - " + std::string(v.name);
        if (!v.help.empty()) out += ":" + std::string(w - v.name.size() + 1, ' ') + std::string(v.help);
        out += "\n";
      }
      any = true;
    }
    if (a && !a->default_value.empty()) {
      if (any) out += "\n";
      out += "          [default: " + std::string(a->default_value) + "]\n";
    }
  };
  if (!positionals.empty()) {
    out += "\nArguments:\n";
    for (size_t i = 0; i < positionals.size(); ++i) {
      if (i) out += "\n";
      emit_long(positionals[i], arg_label(*positionals[i]), positionals[i]->help);
    }
  }
  out += "\nOptions:\n";
  for (const auto* a : options) {
    emit_long(a, arg_label(*a), a->help);
    out += "\n";
  }
  // A null argument skips the value and default blocks, which the built-in entries do not have.
  emit_long(nullptr, "-h, --help", "Print help");
  if (!cmd.version.empty()) {
    out += "\n";
    emit_long(nullptr, "-V, --version", "Print version");
  }
  (void)root;
  return out;
}

}  // namespace vs::cli
