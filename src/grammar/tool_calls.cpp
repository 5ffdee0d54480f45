#include "grammar/tool_calls.h"

#include <array>

#include "base/format.h"
#include "base/unicode.h"
#include "grammar/tool_calls_pattern.h"

namespace vs::grammar {

namespace {

using MatchKind = ArgMatch::Kind;
using ErrKind = ToolCallError::Kind;

// The message of each error kind, in the order of ToolCallError::Kind.
constexpr std::array<std::string_view, 8> kMessages = {
    "`{}` is not a tool name",
    "`where` with nothing after it",
    "an empty `and` clause",
    "`{}` is not an argument path",
    "`{}` with no value after it",
    "`{}` is not a valid pattern: {}",
    "`` is not an argument path: nothing comes before `{}`",
    "`{}` names no comparison",
};

// The words after "must" of each check, in the order of ArgMatch::Kind.
constexpr std::array<std::string_view, 5> kDescriptions = {
    "equal {}", "contain {}", "match /{}/", "exist", "be absent",
};

// The clause endings that state presence, tested in this order without
// regard to ASCII case.
struct Ending {
  std::string_view text;
  MatchKind kind;
};
constexpr std::array<Ending, 3> kEndings = {{
    {" exists", MatchKind::Exists},
    {" is absent", MatchKind::Absent},
    {" is missing", MatchKind::Absent},
}};

// The comparison keywords, looked for in this order; the first one found
// decides. `opens_clause`: a clause whose first word is this keyword (in
// any ASCII case) is told that its path is missing.
struct Comparison {
  std::string_view keyword;
  MatchKind kind;
  bool opens_clause;
};
constexpr std::array<Comparison, 4> kComparisons = {{
    {"equals", MatchKind::Equals, true},
    {"contains", MatchKind::Contains, true},
    {"matches", MatchKind::Matches, false},
    {"is", MatchKind::Equals, true},
}};

constexpr std::string_view kWhere = "where";
constexpr std::string_view kAnd = "and";

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!name_char(c)) return false;
  return true;
}

// True when a White_Space character starts at `pos`.
bool white_space_at(std::string_view s, size_t pos) {
  char32_t cp;
  return decode_utf8(s, pos, cp) && is_white_space(cp);
}

// True when the character that ends at `end` is White_Space: the lead
// byte is found by stepping back over continuation bytes.
bool white_space_before(std::string_view s, size_t end) {
  size_t start = end;
  for (int k = 0; k < 4 && start > 0; ++k) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  size_t pos = start;
  char32_t cp;
  return start < end && decode_utf8(s, pos, cp) && pos == end && is_white_space(cp);
}

// The text up to the first White_Space character.
std::string_view first_word(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t at = pos;
    char32_t cp;
    decode_utf8(s, pos, cp);
    if (is_white_space(cp)) return s.substr(0, at);
  }
  return s;
}

ToolCallError fail(std::string_view line, ErrKind kind, std::string_view subject = {},
                   std::string_view detail = {}) {
  return ToolCallError{kind, std::string(line), std::string(subject), std::string(detail)};
}

// Reads one trimmed, non-empty clause.
Result<ArgExpectation, ToolCallError> parse_clause(std::string_view line, std::string_view clause) {
  for (const Ending& e : kEndings) {
    if (clause.size() < e.text.size() ||
        !ascii_iequal(clause.substr(clause.size() - e.text.size()), e.text))
      continue;
    const std::string_view path = trim(clause.substr(0, clause.size() - e.text.size()));
    if (!agent_steps::valid_path(path)) return err(fail(line, ErrKind::NotArgPath, path));
    return ArgExpectation{std::string(path), ArgMatch{e.kind, {}}};
  }
  for (const Comparison& c : kComparisons) {
    const auto at = agent_steps::find_keyword(clause, c.keyword);
    if (!at) continue;
    const std::string_view path = trim(clause.substr(0, *at));
    const std::string_view value = trim(clause.substr(*at + c.keyword.size()));
    if (!agent_steps::valid_path(path)) return err(fail(line, ErrKind::NotArgPath, path));
    if (value.empty()) return err(fail(line, ErrKind::NoValue, c.keyword));
    if (c.kind == MatchKind::Matches) {
      auto compiled = Pattern::compile(value);
      if (!compiled) return err(fail(line, ErrKind::BadPattern, value, compiled.error()));
    }
    return ArgExpectation{std::string(path), ArgMatch{c.kind, std::string(value)}};
  }
  const std::string_view word = first_word(clause);
  for (const Comparison& c : kComparisons)
    if (c.opens_clause && ascii_iequal(word, c.keyword))
      return err(fail(line, ErrKind::NothingBefore, c.keyword));
  return err(fail(line, ErrKind::NoComparison, clause));
}

}  // namespace

std::string ArgMatch::describe() const {
  return fmt(kDescriptions[static_cast<size_t>(kind)], {value});
}

std::string ToolCallError::text() const {
  return fmt(kMessages[static_cast<size_t>(kind)], {subject, detail});
}

namespace agent_steps {

bool valid_path(std::string_view path) {
  size_t start = 0;
  while (true) {
    const size_t dot = path.find('.', start);
    if (!valid_name(path.substr(start, dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::optional<size_t> find_keyword(std::string_view text, std::string_view keyword) {
  if (keyword.empty()) return std::nullopt;
  size_t from = 0;
  while (true) {
    const size_t at = text.find(keyword, from);
    if (at == std::string_view::npos) return std::nullopt;
    const size_t end = at + keyword.size();
    if (at > 0 && white_space_before(text, at) && (end == text.size() || white_space_at(text, end)))
      return at;
    from = end;
  }
}

Result<ToolCallExpectation, ToolCallError> parse(std::string_view text) {
  const std::string_view line = trim(text);
  const auto where = find_keyword(line, kWhere);
  if (!where) {
    if (!valid_name(line)) return err(fail(line, ErrKind::NotToolName, line));
    return ToolCallExpectation{std::string(line), {}};
  }
  const std::string_view tool = trim(line.substr(0, *where));
  if (!valid_name(tool)) return err(fail(line, ErrKind::NotToolName, tool));
  const std::string_view rest = line.substr(*where + kWhere.size());
  if (is_blank(rest)) return err(fail(line, ErrKind::EmptyWhere));

  // All clauses are cut out first: an empty one is refused before any
  // clause is read.
  std::vector<std::string_view> clauses;
  for (size_t start = 0;;) {
    const std::string_view tail = rest.substr(start);
    const auto cut = find_keyword(tail, kAnd);
    clauses.push_back(trim(cut ? tail.substr(0, *cut) : tail));
    if (clauses.back().empty()) return err(fail(line, ErrKind::EmptyAndClause));
    if (!cut) break;
    start += *cut + kAnd.size();
  }
  ToolCallExpectation out{std::string(tool), {}};
  for (std::string_view clause : clauses) out.args.push_back(VS_TRY(parse_clause(line, clause)));
  return out;
}

}  // namespace agent_steps

}  // namespace vs::grammar
