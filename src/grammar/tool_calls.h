// The tool-call expectation grammar of agent flows: one line names a tool
// the agent must call and, after the word "where", argument clauses joined
// by "and":
//
//   search
//   search where query contains "invoice" and limit equals 5
//   send_mail where to.address matches ^.+@example\.com$ and cc is absent
//
// A clause compares the argument at a dotted path with a value ("equals",
// "contains", "matches" a regular expression, "is" as a synonym of
// "equals"), or says the argument "exists", "is absent" or "is missing".
// Values are kept exactly as written (trimmed; quotes stay), and nothing is
// converted here: how a value compares with a call's JSON arguments is the
// rule of the agent-flow checks.
//
// The grammar refuses every line it cannot read completely; the first
// refusal ends the parse. Keywords are whole words written in lower case
// ("Where", "AND", "Equals" are not keywords), except that the endings
// " exists", " is absent" and " is missing" are read in any ASCII case.
//
// Pure functions of their arguments; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vs::grammar {

// How one argument is checked. Kinds in declaration order.
struct ArgMatch {
  enum class Kind : uint8_t {
    Equals,    // path "equals" value, or path "is" value
    Contains,  // path "contains" value
    Matches,   // path "matches" value: a pattern that compiled with Pattern::compile
    Exists,    // path " exists"
    Absent,    // path " is absent" / " is missing"
  };
  Kind kind = Kind::Exists;
  // Equals, Contains, Matches: the value text as written, trimmed; empty for
  // the others. The compiled pattern of Matches is not kept.
  std::string value;

  // The check in words, after "must": "equal {}", "contain {}",
  // "match /{}/", "exist", "be absent".
  std::string describe() const;
  bool operator==(const ArgMatch&) const = default;
};

// One argument clause: the dotted argument path and its check.
struct ArgExpectation {
  std::string path;
  ArgMatch match;
  bool operator==(const ArgExpectation&) const = default;
};

// One expected tool call: the tool's name and its argument checks in the
// order the clauses were written (empty when only the tool is named).
struct ToolCallExpectation {
  std::string tool;
  std::vector<ArgExpectation> args;
  bool operator==(const ToolCallExpectation&) const = default;
};

// Why a line is not an expectation. Callers branch on `kind`; `text()` is
// the message, and `line` the whole input, trimmed, that the message is
// about (the agent-flow handler shows both with the expected forms).
struct ToolCallError {
  enum class Kind : uint8_t {
    NotToolName,     // "`{}` is not a tool name" (subject: the name)
    EmptyWhere,      // "`where` with nothing after it"
    EmptyAndClause,  // "an empty `and` clause"
    NotArgPath,      // "`{}` is not an argument path" (subject: the path)
    NoValue,         // "`{}` with no value after it" (subject: the keyword)
    BadPattern,      // "`{}` is not a valid pattern: {}" (subject: the value; detail: the engine's text)
    NothingBefore,   // "`` is not an argument path: nothing comes before `{}`" (subject: the keyword)
    NoComparison,    // "`{}` names no comparison" (subject: the clause)
  };
  Kind kind = Kind::NotToolName;
  std::string line;
  std::string subject;
  std::string detail;

  std::string text() const;
  bool operator==(const ToolCallError&) const = default;
};

namespace agent_steps {

// Reads one expectation line (see the file comment). The line is trimmed
// first; every error carries that trimmed line.
Result<ToolCallExpectation, ToolCallError> parse(std::string_view text);

// True for one or more "."-separated segments, each non-empty and made of
// ASCII letters, digits, "-" and "_" only.
bool valid_path(std::string_view path);

// The byte offset of the first occurrence of `keyword` (searched with case)
// that stands as a separate word: not at the start of `text`, preceded by
// a White_Space character, and followed by one or by the end of the text.
// After an occurrence that does not count, the search resumes at its end.
std::optional<size_t> find_keyword(std::string_view text, std::string_view keyword);

}  // namespace agent_steps

}  // namespace vs::grammar
