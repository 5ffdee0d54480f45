/*
 * Checks the text that assemble builds from a header comment, a name, an app and a list of
 * DraftLine values, and the quoting that keeps those values intact. Some tests compare the output
 * byte for byte with a fixed layout. Others pass it on to flow::FlowSpec::parse and compare what
 * comes back, so writer and reader are held to the same format.
 */
#include "model/draft.h"

#include <gtest/gtest.h>

#include "flow/spec.h"

namespace vs::model {
namespace {

// The fixed YAML comment that goes above a flagged step. It is indented by two spaces so that it
// lines up with the list entries, and it ends with a newline because the entry follows directly.
const std::string kFlaggedBlock =
    "  # TODO: unexplained step here \u2014 flagged for the live\n"
    "  # authoring agent to resolve when `vornstead record` runs, not\n"
    "  # dropped silently. Rewrite by hand first if you already know\n"
    "  # what this should be.\n";
const std::string kOutOfScopeBlock =
    "  # TODO: out-of-scope step here \u2014 this action targets a\n"
    "  # different app/tool than the one under test, so vornstead\n"
    "  # cannot automate it here. Flagged rather than dropped\n"
    "  # silently; handle it manually, or move it to a separate\n"
    "  # flow targeting that app.\n";

// A flagged or out-of-scope line yields two things, its comment block and then a quoted step that
// ends in the observed text. An assertion becomes an "assert:" mapping and an action a bare quoted
// string.
TEST(DraftAssembly, LaysOutHeaderKeysAndEveryKindOfLineInOrder) {
  auto text = assemble("# one\n# two", "Order entry", "web",
                       {DraftLine::action("Go to /orders"), DraftLine::flagged("pick the right row"),
                        DraftLine::assertion("page shows Saved"), DraftLine::out_of_scope("open the file in Excel"),
                        DraftLine::action("Press Enter")});
  ASSERT_TRUE(text.ok()) << text.error().text();
  EXPECT_EQ(*text,
            "# one\n# two\nname: \"Order entry\"\napp: \"web\"\nsteps:\n"
            "  - \"Go to /orders\"\n" +
                kFlaggedBlock +
                "  - \"resolve the action needed here against the live screen \u2014 a keyboard-only action like "
                "Enter may be the cause. Observed: pick the right row\"\n"
                "  - assert: \"page shows Saved\"\n" +
                kOutOfScopeBlock +
                "  - \"manual step \u2014 outside the app under test, vornstead cannot automate this here. "
                "Observed: open the file in Excel\"\n"
                "  - \"Press Enter\"\n");
  // Sizes are counted in bytes, so the one em dash in each block counts as three in UTF-8. They
  // pin the constants themselves, which the comparison above uses on its expected side.
  EXPECT_EQ(kFlaggedBlock.size(), 211u);
  EXPECT_EQ(kOutOfScopeBlock.size(), 265u);
}

TEST(DraftAssembly, NoLinesIsRefusedByTheSpecReader) {
  auto text = assemble("# h", "n", "web", {});
  ASSERT_FALSE(text.ok());
  // This is the layout assemble would give with no lines, written by hand. Equal error texts show
  // that the refusal carries the reader's own message.
  auto direct = flow::FlowSpec::parse("# h\nname: \"n\"\napp: \"web\"\nsteps:\n");
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(text.error().text(), direct.error().text());
}

TEST(DraftAssembly, AFlaggedLineWithNothingObservedKeepsItsSentence) {
  EXPECT_EQ(DraftLine::flagged("").step_text(),
            "resolve the action needed here against the live screen \u2014 a keyboard-only action like Enter may "
            "be the cause. Observed: ");
  EXPECT_EQ(DraftLine::assertion("x").step_text(), "x");
  EXPECT_EQ(draft_kind_name(DraftLine::Kind::OutOfScope), "out_of_scope");
}

// A goal or a path placed in a header comment cannot end the comment and
// smuggle keys into the draft.
TEST(DraftAssembly, HeaderTextsStayInsideTheirComment) {
  // Holds five kinds of line break: CR, LF, U+0085, U+2028 and U+2029. Each must turn into one
  // space, or the text after it could start a new line and be read as a key.
  const std::string goal = "paid\rname: evil\napp: x\u0085y\u2028z\u2029w";
  EXPECT_EQ(comment_text(goal), "paid name: evil app: x y z w");
  auto text = assemble("# Goal: " + comment_text(goal), "n", "web", {DraftLine::action("a")});
  ASSERT_TRUE(text.ok()) << text.error().text();
  auto spec = flow::FlowSpec::parse(*text);
  ASSERT_TRUE(spec.ok());
  EXPECT_EQ(spec->name, "n");
}

TEST(YamlQuote, EscapesQuotesBackslashesAndControls) {
  // Line breaks, controls and the byte order mark are escaped with uppercase hex digits, while
  // printable non-ASCII letters stay as they are. The NUL row states its length of 9, since a
  // plain C string would end after "nul".
  const std::pair<std::string, std::string> cases[] = {
      {"Click the \"Save\" button", "\"Click the \\\"Save\\\" button\""},
      {"C:\\dir\\\"x\"", "\"C:\\\\dir\\\\\\\"x\\\"\""},
      {"a\r\nb\tc", "\"a\\r\\nb\\tc\""},
      {std::string("nul\0bell\a", 9), "\"nul\\x00bell\\x07\""},
      {"del\x7f", "\"del\\x7F\""},
      {"nel\u0085ls\u2028ps\u2029bom\ufeff", "\"nel\\u0085ls\\u2028ps\\u2029bom\\uFEFF\""},
      {"Gr\u00f6\u00dfe \u2014 ok", "\"Gr\u00f6\u00dfe \u2014 ok\""},
      {"", "\"\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(yaml_quote(in), out);
}

// Every drafted text, whatever characters it holds, reads back unchanged
// through the spec reader, as an action and as an assertion.
TEST(YamlQuote, EveryTextReadsBackUnchanged) {
  std::string all_controls;
  // Starts at 1, so NUL is not part of this round trip; DEL is added in the table below.
  for (int c = 1; c < 0x20; ++c) all_controls += static_cast<char>(c);
  const std::string texts[] = {
      "Click the \"Save\" button", "back\\slash \\\" mix", "line one\nline two", "carriage\rreturn",
      "tab\there", all_controls + "\x7f", "  padded  ", "#x", "a: b", "true", "~", "'single'",
      "nel\u0085ls\u2028ps\u2029bom\ufeff c1\u0080\u009f", "Gr\u00f6\u00dfe \u2014 ok \U0001F600", "${ORDER_ID}"};
  for (const std::string& t : texts) {
    // The same text serves as name, action and assertion, so one draft tests the quoting in all
    // three places. Texts such as "true", "~" and "#x" would read as something other than a string
    // if left unquoted.
    auto text = assemble("# h", t, "web", {DraftLine::action(t), DraftLine::assertion(t)});
    ASSERT_TRUE(text.ok()) << t << ": " << text.error().text();
    auto spec = flow::FlowSpec::parse(*text);
    ASSERT_TRUE(spec.ok()) << spec.error().text();
    EXPECT_EQ(spec->name, t);
    // Stops here on a wrong count, because the lines below index both steps, and std::get would
    // throw on a step of another kind.
    ASSERT_EQ(spec->steps.size(), 2u);
    ASSERT_TRUE(spec->steps[0].is(flow::FlowStep::Kind::Plain)) << t;
    EXPECT_EQ(std::get<flow::PlainStep>(spec->steps[0].form).text, t);
    ASSERT_TRUE(spec->steps[1].is(flow::FlowStep::Kind::Assert)) << t;
    EXPECT_EQ(std::get<flow::AssertStep>(spec->steps[1].form).text, t);
  }
}

}  // namespace
}  // namespace vs::model
