// The regular-expression dialect of flow texts, compiled with RE2.
//
// Flows write patterns in the dialect whose \d, \s and \w are Unicode
// classes; RE2's are ASCII. Before compiling, a pattern is rewritten:
// \d → \p{Nd}, \s → the Unicode White_Space set, \w → the letters, marks,
// decimal digits and connector punctuation ([\p{L}\p{M}\p{Nd}\p{Pc}]), their
// negations \D \S \W likewise, inside bracket classes too; "(?<name>" becomes
// RE2's "(?P<name>". \b stays ASCII. Everything else is RE2's own syntax, so
// backreferences, lookaround and possessive quantifiers are refused, and
// matching runs in time linear in the text.
//
// The tool-call expectation grammar checks `matches` patterns with
// `Pattern::compile`, and whatever later matches those patterns against an
// agent's tool calls must compile them with the same function, so both
// sides read one dialect.
//
// Threads: a compiled Pattern is immutable and may be shared and used from
// any thread at once. Copies share the compiled program.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace re2 {
class RE2;
}

namespace vs::grammar {

class Pattern {
 public:
  // Rewrites and compiles `text`. A refusal carries the engine's own error
  // text, for the pattern as written whenever that pattern fails too (so
  // the text quotes what the flow wrote, not the rewritten form).
  static Result<Pattern, std::string> compile(std::string_view text);

  // True when the pattern matches somewhere in `haystack` (unanchored).
  bool find(std::string_view haystack) const;

  // The pattern as written.
  const std::string& text() const { return text_; }

 private:
  Pattern(std::string text, std::shared_ptr<const re2::RE2> re)
      : text_(std::move(text)), re_(std::move(re)) {}
  std::string text_;
  std::shared_ptr<const re2::RE2> re_;
};

// The rewritten form that `Pattern::compile` hands to RE2 (exposed for
// tests of the rewrite).
std::string rewrite_pattern(std::string_view text);

}  // namespace vs::grammar
