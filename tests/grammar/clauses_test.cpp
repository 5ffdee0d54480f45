/*
 * Calls the parsers for parts of a sentence directly, with no whole step around them: key chords,
 * quoted option lists, scroll destinations and dialog suffixes. Their answers differ in kind. The
 * chord and scroll edge parsers return a value or nothing; the list parser returns a list or a
 * refusal; the pixel offset and dialog parsers can do all three, where nothing means the text
 * holds no such clause and a refusal means it holds a malformed one. The parsers that can refuse
 * also take the step's text, which is used to name the step in the error.
 */
#include <gtest/gtest.h>

#include "grammar/clauses.h"
#include "printers.h"

namespace vs::grammar {
namespace {

using trace::KeyModifier;

TEST(KeyChords, ModifiersAndKeys) {
  struct Case {
    std::string_view text;
    // Empty means that the text is not a chord at all; this parser gives no reason.
    std::optional<KeyChord> chord;
  };
  // Modifiers keep their written order and repeats, so "Ctrl+Ctrl+a" yields Ctrl twice. Several
  // spellings share one value: cmd, command, meta and win all give Win. A single character is
  // lower-cased, beyond ASCII too, but counts only with a modifier before it, so "a" alone is no
  // chord while "enter" alone is. Named keys match in either case and come back in their standard
  // spelling.
  const Case cases[] = {
      {"ctrl + shift + K", KeyChord{"k", {KeyModifier::Ctrl, KeyModifier::Shift}}},
      {"Control+V", KeyChord{"v", {KeyModifier::Ctrl}}},
      {"Cmd+Enter", KeyChord{"Enter", {KeyModifier::Win}}},
      {"ControlOrMeta+A", KeyChord{"a", {KeyModifier::Mod}}},
      {"option+meta+command+win+mod+ctrlormeta+x",
       KeyChord{"x",
                {KeyModifier::Alt, KeyModifier::Win, KeyModifier::Win, KeyModifier::Win,
                 KeyModifier::Mod, KeyModifier::Mod}}},
      {"Ctrl+Ctrl+a", KeyChord{"a", {KeyModifier::Ctrl, KeyModifier::Ctrl}}},
      {"enter", KeyChord{"Enter", {}}},
      {"pagedown", KeyChord{"PageDown", {}}},
      {"ARROWLEFT", KeyChord{"ArrowLeft", {}}},
      {" Escape ", KeyChord{"Escape", {}}},
      {"F5", KeyChord{"F5", {}}},
      {"f5", KeyChord{"F5", {}}},
      {"Shift+F12", KeyChord{"F12", {KeyModifier::Shift}}},
      {"Shift+\xc3\x84", KeyChord{"\xc3\xa4", {KeyModifier::Shift}}},  // Ä → ä
      {"Alt+\xc2\xa0+a", std::nullopt},  // a White_Space piece trims to nothing
      {"a", std::nullopt},
      {"Ctrl+", std::nullopt},
      {"+a", std::nullopt},
      {"Ctrl++a", std::nullopt},
      {"Hyper+a", std::nullopt},
      {"Ctrl+ab", std::nullopt},
      {"F13", std::nullopt},
      {"Enter key", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_key_chord(c.text), c.chord) << c.text;
}

TEST(KeyChords, FunctionKeys) {
  struct Case {
    std::string_view key;
    std::optional<std::string> name;
  };
  // The digits are read as a number and printed again, which is why "f05" and "F+7" come back as
  // F5 and F7. Only 1 to 12 is accepted, so F0 and F13 give nothing.
  const Case cases[] = {{"F1", "F1"},          {"f12", "F12"},        {"f05", "F5"},
                        {"F+7", "F7"},         {"F", std::nullopt},   {"F0", std::nullopt},
                        {"F13", std::nullopt}, {"F256", std::nullopt}, {"F 5", std::nullopt},
                        {"G5", std::nullopt},  {"F-1", std::nullopt}, {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(function_key(c.key), c.name) << c.key;
}

TEST(OptionLists, QuotedOptions) {
  // Also the answer for blank text, since zero options are as much too few as one.
  constexpr std::string_view kTooShort =
      "a quoted list needs at least two options; to select one, write it unquoted - 'Select "
      "Admin from the \"Role\" field'";
  struct Case {
    std::string_view text;
    std::vector<std::string> options;
    // An empty reason marks a row that must succeed; otherwise options is left empty and not
    // looked at.
    std::string_view reason;
  };
  // Text inside quotes is kept exactly, including spaces, commas and the word "and". Between
  // options, commas, spaces and lower-case "and" may be repeated or run together, so `,,,` and
  // `andand` both pass, but "AND" counts as an unquoted option.
  const Case cases[] = {
      {"\"Red\", \"Blue\" and \"Green\"", {"Red", "Blue", "Green"}, ""},
      {"\"Red\" \"Blue\"", {"Red", "Blue"}, ""},
      {"\"a, b\" and \"c and d\"", {"a, b", "c and d"}, ""},
      {"\" x \",,,\"y\"andand\"z\"", {" x ", "y", "z"}, ""},
      {"\"Red\"", {}, kTooShort},
      {"  ", {}, kTooShort},
      {"\"Red\", Blue",
       {},
       "every option in a list must be quoted, because option text can itself contain a comma or "
       "the word 'and'"},
      {"\"Red\" AND \"Blue\"",
       {},
       "every option in a list must be quoted, because option text can itself contain a comma or "
       "the word 'and'"},
      {"\"Red\", \"Blue", {}, "an option is missing its closing quote"},
      {"\"Red\", \"\"", {}, "an option name may not be empty"},
  };
  for (const auto& c : cases) {
    auto r = quoted_list("Select it", c.text);
    if (c.reason.empty()) {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(*r, c.options);
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      // Compares the whole error, so the step text passed in has to come through as well as the
      // reason.
      EXPECT_EQ(r.error(), unresolvable("Select it", c.reason)) << c.text;
    }
  }
}

TEST(ScrollDestinations, Edges) {
  // The text must be used up completely: "to the top of the list" is not an edge. "to" is
  // required, "the" is optional, and case and extra spaces do not matter.
  const std::pair<std::string_view, std::optional<ScrollTo>> cases[] = {
      {"to top", ScrollTo::of(ScrollTo::Kind::Top)},
      {"To the Bottom", ScrollTo::of(ScrollTo::Kind::Bottom)},
      {"  to  the   top  ", ScrollTo::of(ScrollTo::Kind::Top)},
      {"to the top of the list", std::nullopt},
      {"top", std::nullopt},
      {"to the", std::nullopt},
  };
  for (const auto& [text, edge] : cases) EXPECT_EQ(parse_scroll_edge(text), edge) << text;
}

TEST(ScrollDestinations, PixelOffsets) {
  constexpr std::string_view kUnit = "a scroll offset needs its unit: write 'to 147px', not 'to 147'";
  constexpr std::string_view kWhole =
      "a scroll offset is a whole number of pixels from the top, e.g. 'to 147px'";
  struct Case {
    std::string_view text;
    // Empty together with an empty reason means success without an offset, as for "into view" or
    // "to the top", which is left for the edge parser.
    std::optional<uint32_t> px;
    std::string_view reason;
  };
  // The last "to" counts, so the quoted "a to b" does not hide the 40px after it. The word "to"
  // matches in either case but the unit must be lower-case px. 4294967296 is 2^32, one past the
  // largest uint32_t, and is refused instead of wrapping to 0.
  const Case cases[] = {
      {"to 147px", 147, ""},
      {"to 0px", 0, ""},
      {"to +5 px", 5, ""},
      {"TO 40px", 40, ""},
      {"in the item containing \"a to b\" to 40px", 40, ""},
      {"into view", std::nullopt, ""},
      {"to the top", std::nullopt, ""},
      {"to Bottom", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"to 147", std::nullopt, kUnit},
      {"to 147PX", std::nullopt, kUnit},
      {"to x", std::nullopt, kUnit},
      {"to 1.5px", std::nullopt, kWhole},
      {"to -3px", std::nullopt, kWhole},
      {"to 4294967296px", std::nullopt, kWhole},
      {"to px", std::nullopt, kWhole},
  };
  for (const auto& c : cases) {
    auto r = parse_scroll_offset("Scroll it", c.text);
    if (c.reason.empty()) {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(*r, c.px) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().reason, c.reason) << c.text;
    }
  }
}

TEST(DialogClauses, SplitOffTheClause) {
  constexpr std::string_view kSuffix =
      "expected a dialog suffix: 'accepting [the \"<message>\"] dialog', 'dismissing [the "
      "\"<message>\"] dialog', or 'answering the prompt with \"<text>\"'";
  constexpr std::string_view kMessage =
      "expected 'the \"<message>\" dialog' or 'the dialog' after accepting/dismissing";
  // Builds the expected record so that a row can show disposition, message and reply on one line.
  auto dialog = [](trace::DialogDisposition d, std::optional<std::string> message,
                   std::optional<std::string> reply) {
    trace::Dialog out;
    out.disposition = d;
    out.message = std::move(message);
    out.reply = std::move(reply);
    return out;
  };
  using D = trace::DialogDisposition;
  struct Case {
    std::string_view text;
    std::optional<trace::Dialog> dialog;
    std::string_view rest;
    // Defaults to empty so that rows expected to succeed can leave it out.
    std::string_view reason = "";
  };
  // The sentence before the comma is returned trimmed. Answering a prompt is recorded as Accept
  // plus a reply, and the reply keeps its inner spaces. "acceptingly" is not the whole word, so
  // the text comes back untouched, while a bare "accepting" is recognised and then refused.
  const Case cases[] = {
      {"\"Delete\", accepting the dialog", dialog(D::Accept, {}, {}), "\"Delete\""},
      {"\"Delete\" ,  DISMISSING THE DIALOG ", dialog(D::Dismiss, {}, {}), "\"Delete\""},
      {"\"Delete\", accepting the \"Sure?\" dialog", dialog(D::Accept, "Sure?", {}), "\"Delete\""},
      {"\"Rename\", answering the prompt with \" new name \"", dialog(D::Accept, {}, " new name "),
       "\"Rename\""},
      // A comma not followed by a dialog word stays in the sentence; the
      // first comma that is decides.
      {"\"a, b\", accepting the dialog", dialog(D::Accept, {}, {}), "\"a, b\""},
      {"\"a\", acceptingly", std::nullopt, "\"a\", acceptingly"},
      {"\"a\"", std::nullopt, "\"a\""},
      {"\"a\", accepting", std::nullopt, "", kMessage},
      {"\"a\", accepting a dialog", std::nullopt, "", kMessage},
      {"\"a\", accepting the \"Sure?\"", std::nullopt, "", kMessage},
      {"\"a\", accepting the \"\" dialog", std::nullopt, "", kMessage},
      {"\"a\", answering the prompt with x", std::nullopt, "", kSuffix},
      {"\"a\", answering the prompt with \"x\" now", std::nullopt, "", kSuffix},
      {"\"a\", answering the prompt with \"\"", std::nullopt, "", kSuffix},
      {"\"a\", answering with \"x\"", std::nullopt, "", kSuffix},
  };
  for (const auto& c : cases) {
    auto r = split_dialog("Click it", c.text);
    if (!c.reason.empty()) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), unresolvable("Click it", c.reason)) << c.text;
      // Needed because a refused result has no dialog or rest to read below.
      continue;
    }
    // The streamed reason is evaluated only when the assertion fails, so error() is not called on
    // a successful result.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().reason;
    EXPECT_EQ(r->dialog, c.dialog) << c.text;
    EXPECT_EQ(r->rest, c.rest) << c.text;
  }
}

}  // namespace
}  // namespace vs::grammar
