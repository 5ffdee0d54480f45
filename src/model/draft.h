// Draft assembly: the lines a drafting model produced, written out as the
// text of a flow spec that a tester reviews and then records.
//
// Both drafting roads (from a test-run document, model/doc_author.h, and
// from source code, model/code_author.h) end here. Pure functions on plain
// values, any thread; nothing here touches the file system: the callers
// write the text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "flow/spec_error.h"

namespace vs::model {

// One drafted step.
struct DraftLine {
  // In this order; their names are in draft_kind_name.
  enum class Kind : uint8_t {
    Action,      // a plain-English action, written as a plain step
    Assert,      // an assertion, written as an `assert:` step
    Flagged,     // an action the model could not map to the step grammar
    OutOfScope,  // an action outside the application under test
  };
  Kind kind = Kind::Action;
  // Action, Assert: the step text; Flagged, OutOfScope: what the source
  // showed at that place.
  std::string text;

  static DraftLine action(std::string t) { return {Kind::Action, std::move(t)}; }
  static DraftLine assertion(std::string t) { return {Kind::Assert, std::move(t)}; }
  static DraftLine flagged(std::string t) { return {Kind::Flagged, std::move(t)}; }
  static DraftLine out_of_scope(std::string t) { return {Kind::OutOfScope, std::move(t)}; }

  // The observed text, for Flagged and OutOfScope.
  bool has_observed() const { return kind == Kind::Flagged || kind == Kind::OutOfScope; }
  // The text the line becomes as a spec step: Action and Assert their text;
  // Flagged and OutOfScope a sentence around the observed text.
  std::string step_text() const;

  bool operator==(const DraftLine&) const = default;
};

// "action", "assert", "flagged", "out_of_scope".
std::string_view draft_kind_name(DraftLine::Kind kind);

// The text as a YAML double-quoted scalar that reads back as the same text:
// backslash and double quote escaped, and every character a YAML reader
// would fold or refuse inside the quotes too: tab, line feed and carriage
// return as \t, \n, \r, other C0 controls and DEL as \xNN, the C1 controls,
// the Unicode line and paragraph separators and U+FEFF, U+FFFE, U+FFFF as
// \uNNNN. Bytes that are not valid UTF-8 are passed through (the reader
// then refuses the draft).
std::string yaml_quote(std::string_view text);

// The text made fit for one comment line of a draft's header: every line
// break a YAML reader knows (LF, CR, U+0085, U+2028, U+2029) replaced by a
// blank, so the text cannot end the comment.
std::string comment_text(std::string_view text);

// The draft text: `header` (comment lines, no final line break), then
// name, app and the steps, each line as its list item (flagged and
// out-of-scope lines behind their TODO comment block), in the given order.
// Fails with the flow-spec reader's error when the text does not load as a
// flow spec (an empty list of lines, for one).
Result<std::string, flow::SpecError> assemble(std::string_view header, std::string_view name,
                                              std::string_view app, const std::vector<DraftLine>& lines);

}  // namespace vs::model
