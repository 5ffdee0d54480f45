// The tool-call expectation grammar: whole lines read into expectations or
// refused with the message naming the offending piece, the keyword finder,
// and the pattern dialect that `matches` values are checked with.
#include "grammar/tool_calls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "grammar/tool_calls_pattern.h"

namespace {

using namespace vs::grammar;

constexpr std::string_view kKindNames[] = {"Equals", "Contains", "Matches", "Exists", "Absent"};

// "= tool" plus " path:Kind(value)" per clause, or "! message".
std::string read(std::string_view line) {
  auto r = agent_steps::parse(line);
  if (!r) return "! " + r.error().text();
  std::string out = "= " + r->tool;
  for (const auto& a : r->args) {
    out += " " + a.path + ":" + std::string(kKindNames[static_cast<size_t>(a.match.kind)]);
    if (!a.match.value.empty()) out += "(" + a.match.value + ")";
  }
  return out;
}

TEST(ToolCallGrammar, LinesAndRefusals) {
  struct Case {
    std::string line, want;
  };
  const std::vector<Case> cases = {
      // A tool alone; names are ASCII letters, digits, "-" and "_".
      {"search", "= search"},
      {"  get-order_2 \t", "= get-order_2"},
      {"my tool", "! `my tool` is not a tool name"},
      {"files.read", "! `files.read` is not a tool name"},
      {"", "! `` is not a tool name"},
      {"café", "! `café` is not a tool name"},
      {"where q exists", "! `where q exists` is not a tool name"},
      {" my tool where q exists", "! `my tool` is not a tool name"},
      // Keywords are whole lower-case words.
      {"whereabouts", "= whereabouts"},
      {"locate where whereabouts exists", "= locate whereabouts:Exists"},
      {"search Where q exists", "! `search Where q exists` is not a tool name"},
      {"search where q Equals 5", "! `q Equals 5` names no comparison"},
      {"search where q equals 5 AND r exists", "! `q equals 5 AND r` is not an argument path"},
      // Every comparison, values kept as written (quotes stay), in order.
      {"send_mail where to.address equals \"a@b.c\" and n is 5 and body contains  two words  "
       "and subject matches ^Re:\\s+\\d+$ and cc is absent and bcc IS Missing and x-y_z.0 Exists",
       "= send_mail to.address:Equals(\"a@b.c\") n:Equals(5) body:Contains(two words) "
       "subject:Matches(^Re:\\s+\\d+$) cc:Absent bcc:Absent x-y_z.0:Exists"},
      // Unicode white space separates words; U+200B does not.
      {"search\u00a0where\u3000q\u2003contains\u00a0x", "= search q:Contains(x)"},
      {"search\u200bwhere q exists", "! `search\u200bwhere q exists` is not a tool name"},
      // `where` without clauses, empty clauses (found before any clause is read).
      {"search where", "! `where` with nothing after it"},
      {"search where and q exists", "! an empty `and` clause"},
      {"search where q exists and", "! an empty `and` clause"},
      {"search where q exists and and r exists", "! an empty `and` clause"},
      {"search where bad path exists and", "! an empty `and` clause"},
      // A value holding the word "and" is cut there.
      {"search where q contains salt and pepper", "! `pepper` names no comparison"},
      // The earlier keyword of the order decides, whatever its position.
      {"search where status is open equals 1", "! `status is open` is not an argument path"},
      {"search where q contains x is y", "= search q:Contains(x is y)"},
      {"search where q equals b exists", "! `q equals b` is not an argument path"},
      // A keyword with nothing after it.
      {"search where q equals", "! `equals` with no value after it"},
      {"search where q is", "! `is` with no value after it"},
      {"search where q matches", "! `matches` with no value after it"},
      {"search where a b equals", "! `a b` is not an argument path"},
      // A clause opening with a keyword has no path.
      {"search where equals 5", "! `` is not an argument path: nothing comes before `equals`"},
      {"search where IS open", "! `` is not an argument path: nothing comes before `is`"},
      {"search where Contains x", "! `` is not an argument path: nothing comes before `contains`"},
      {"search where matches x", "! `matches x` names no comparison"},
      {"search where exists", "! `exists` names no comparison"},
      // Paths: dot-separated non-empty segments.
      {"search where a..b exists", "! `a..b` is not an argument path"},
      {"search where .a exists", "! `.a` is not an argument path"},
      {"search where a. is missing", "! `a.` is not an argument path"},
      {"search where a.é equals 1", "! `a.é` is not an argument path"},
      // Patterns are compiled at parse time; the engine gives the reason.
      {"search where q matches (\\d", "! `(\\d` is not a valid pattern: missing ): (\\d"},
      {"search where q matches (a)\\1", "! `(a)\\1` is not a valid pattern: invalid escape sequence: \\1"},
      {"search where q matches a(?=b)", "! `a(?=b)` is not a valid pattern: invalid perl operator: (?="},
      {"search where q matches (?<year>\\d{4})", "= search q:Matches((?<year>\\d{4}))"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.line), c.want) << c.line;
}

TEST(ToolCallGrammar, ErrorsCarryKindAndTrimmedLine) {
  auto r = agent_steps::parse("  lookup where q matches [  ");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ToolCallError::Kind::BadPattern);
  EXPECT_EQ(r.error().line, "lookup where q matches [");
  EXPECT_EQ(r.error().subject, "[");
  EXPECT_EQ(r.error().text(), "`[` is not a valid pattern: missing ]: [");

  auto e = agent_steps::parse("lookup where");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().kind, ToolCallError::Kind::EmptyWhere);
  EXPECT_EQ(e.error().line, "lookup where");
}

TEST(ToolCallGrammar, Describe) {
  const std::vector<std::pair<ArgMatch, std::string>> cases = {
      {{ArgMatch::Kind::Equals, "\"x\""}, "equal \"x\""},
      {{ArgMatch::Kind::Contains, "inv"}, "contain inv"},
      {{ArgMatch::Kind::Matches, "^a+$"}, "match /^a+$/"},
      {{ArgMatch::Kind::Exists, ""}, "exist"},
      {{ArgMatch::Kind::Absent, ""}, "be absent"},
  };
  for (const auto& [m, want] : cases) EXPECT_EQ(m.describe(), want);
}

TEST(ToolCallGrammar, FindKeyword) {
  struct Case {
    std::string text, keyword;
    std::optional<size_t> at;
  };
  const std::vector<Case> cases = {
      {"this is it", "is", 5},          // "is" inside "this" does not count
      {"is it", "is", std::nullopt},    // never at the start
      {"a is", "is", 2},                // the end of the text closes a word
      {"a isn't", "is", std::nullopt},  // followed by a letter
      {"a\tis\nb", "is", 2},
      {"a\u00a0is b", "is", 3},             // U+00A0 is two bytes of white space
      {"a\u200bis b", "is", std::nullopt},  // U+200B is not white space
      {"a IS b", "is", std::nullopt},       // with case
      {"x andand and y", "and", 9},
  };
  for (const auto& c : cases)
    EXPECT_EQ(agent_steps::find_keyword(c.text, c.keyword), c.at) << c.text;
}

TEST(ToolCallGrammar, ValidPath) {
  for (const char* ok : {"a", "a.b", "A-1._z", "0", "items.0.name"})
    EXPECT_TRUE(agent_steps::valid_path(ok)) << ok;
  for (const char* bad : {"", ".", "a.", ".a", "a..b", "a b", "a/b", "a[0]", "é"})
    EXPECT_FALSE(agent_steps::valid_path(bad)) << bad;
}

TEST(PatternDialect, Rewrite) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"^\\d+$", "^\\p{Nd}+$"},
      {"\\D", "\\P{Nd}"},
      {"[\\d.]", "[\\p{Nd}.]"},
      {"[^\\w-]", "[^\\p{L}\\p{M}\\p{Nd}\\p{Pc}-]"},
      {"\\w", "[\\p{L}\\p{M}\\p{Nd}\\p{Pc}]"},
      {"\\W", "[^\\p{L}\\p{M}\\p{Nd}\\p{Pc}]"},
      {"(?<year>\\d)", "(?P<year>\\p{Nd})"},
      {"(?<=a)(?<!b)", "(?<=a)(?<!b)"},  // lookbehind stays, for the engine to refuse
      {"\\Q\\d(?<x>\\E\\d", "\\Q\\d(?<x>\\E\\p{Nd}"},
      {"\\\\d", "\\\\d"},  // an escaped backslash, then a plain d
      {"[]\\d]", "[]\\p{Nd}]"},
      {"[[:alpha:]\\d]x", "[[:alpha:]\\p{Nd}]x"},
      {"\\bfoo\\b", "\\bfoo\\b"},
      {"a\\", "a\\"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(rewrite_pattern(in), want) << in;
  // \s spells the White_Space set out.
  const std::string s = rewrite_pattern("\\s");
  EXPECT_EQ(s.substr(0, 13), "[\\x{9}-\\x{D}\\") << s;
  EXPECT_NE(s.find("\\x{A0}"), std::string::npos) << s;
  EXPECT_NE(s.find("\\x{3000}"), std::string::npos) << s;
}

TEST(PatternDialect, MatchesUnicodeClasses) {
  struct Case {
    std::string pattern, text;
    bool found;
  };
  const std::vector<Case> cases = {
      {"^\\d+$", "42", true},
      {"^\\d+$", "\u0664\u0662", true},  // Arabic-Indic digits
      {"^\\D$", "\u0664", false},
      {"^\\s$", "\u00a0", true},
      {"^\\s$", "\u3000", true},
      {"^\\s$", "\u200b", false},
      {"^\\S$", "\u00a0", false},
      {"^[^\\S]$", "\u2003", true},
      {"^[x\\S]$", "\u2003", false},
      {"^[x\\S]$", "\u200b", true},
      {"^\\w+$", "été_1", true},
      {"^\\w$", "-", false},
      {"^[\\W]$", "-", true},
      {"^[\\W]$", "é", false},
      {"^[a\\W]$", "a", true},
      {"\\bfoo\\b", "a foo b", true},
      {"(?<year>\\d{4})-", "in 2024-05", true},
      {"(?i)^INVOICE", "invoice 7", true},
      {"^a.c$", "a\nc", false},
  };
  for (const auto& c : cases) {
    auto p = Pattern::compile(c.pattern);
    ASSERT_TRUE(p.ok()) << c.pattern << ": " << p.error();
    EXPECT_EQ(p->find(c.text), c.found) << c.pattern << " on " << c.text;
    EXPECT_EQ(p->text(), c.pattern);
  }
}

TEST(PatternDialect, RefusalsQuoteThePatternAsWritten) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"(\\d", "missing ): (\\d"},
      {"[\\w", "missing ]: [\\w"},
      {"(a)\\1", "invalid escape sequence: \\1"},
      {"a(?=b)", "invalid perl operator: (?="},
      {"(?<=a)b", "invalid perl operator: (?<"},
      {"a++", "bad repetition operator: ++"},
      {"a\\", "trailing \\"},
  };
  for (const auto& [pattern, want] : cases) {
    auto p = Pattern::compile(pattern);
    ASSERT_FALSE(p.ok()) << pattern;
    EXPECT_EQ(p.error(), want) << pattern;
  }
}

}  // namespace
