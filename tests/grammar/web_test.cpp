/*
 * Checks how web step sentences turn into browser actions or are refused. The tables pair a
 * sentence with the exact text expected for its result, and expect_sentences runs each pair
 * through web::resolve_plain and outcome, so a passing row pins the chosen action, its target and
 * its fields together. The longer refusal messages are kept as constants and compared in full. The
 * last two tests leave the tables: one goes through web::resolve, which takes a whole flow step
 * and also refuses function keys, and the other reads the error object to check the step text
 * apart from the reason.
 */
#include <gtest/gtest.h>

#include <span>

#include "grammar/web.h"
#include "outcome.h"
#include "printers.h"

namespace vs::grammar {
namespace {

using test::outcome;

// The leading `refused: ` comes from the rendering by outcome and is not part of the error, whose
// display text in the last test shows the reason without it. Rows compare whole strings, so
// rewording a message in the grammar means making the same edit here.
constexpr std::string_view kCaptureGuard =
    "refused: a capture may be typed (`Type ${captured.<name>} into the \"<field>\"`) or "
    "compared in an assertion, but not used to choose an element or a destination — that would "
    "let the app under test decide what the flow does next";
constexpr std::string_view kScroll =
    "refused: expected 'Scroll the [2nd ]\"<target>\" to the top|bottom', 'Scroll \"<target>\" "
    "into view', or 'Scroll to the top|bottom'";
constexpr std::string_view kType =
    "refused: expected 'Type <text> into the [2nd ]\"<label>\" field' or 'Type <text> into the "
    "<id> field'";
constexpr std::string_view kUpload =
    "refused: expected 'Upload <path> into the [2nd ]\"<label>\" field' or 'Upload <path> into "
    "the <id> field'";
constexpr std::string_view kSelect =
    "refused: expected 'Select <option> from the [2nd ]\"<label>\" field|dropdown' or 'Select "
    "<option> from the <id> field|dropdown'";
constexpr std::string_view kReplace =
    "refused: expected 'Replace the [2nd ]\"<label>\" field with <text>' or 'Replace the <id> "
    "field with <text>'";
// Expected for both `Remember` forms: `Total` fails on its capital and `2nd` on its leading digit,
// while `rows` and `n_2` pass.
constexpr std::string_view kCaptureName =
    "refused: a capture name must start with a lowercase letter and contain only lowercase "
    "letters, digits, and underscores";
// Goes with sentences that open with `Press the`. That opening commits the sentence to the button
// form, so `Press the Enter key` gets this message and not kPressKey.
constexpr std::string_view kPressThe =
    "refused: expected 'Press the [2nd ]\"<label>\" button' or 'Press the <id> button'";
// Goes with a `Press` that lacks `the` and names no accepted key. `Press a` ends here because a
// single character is to be typed, not pressed.
constexpr std::string_view kPressKey =
    "refused: expected 'Press the \"<label>\" button' or a key like 'Press Enter' / 'Press "
    "Control+V' (to send a character, use 'Type <text>')";
// Serves the plain click and the offset click alike: a tail that does not read as two percentages,
// such as `5%` or `abc%, 5%`, ends here too.
constexpr std::string_view kClick =
    "refused: expected 'Click \"<text>\"' or 'Click the [2nd ]\"<text>\"'";
constexpr std::string_view kDrag =
    "refused: expected 'Drag \"<source>\" onto \"<target>\"' or 'Drag the [2nd ]\"<source>\" "
    "onto the [2nd ]\"<target>\"'";
// Expected where no sentence form claims the input, as with `Tap "Save"`, and where a form lets go
// of it, as with `Check the "Terms" box`. The text holds a non-ASCII ellipsis, so the comparison
// needs this source to keep the same encoding as the grammar's message.
constexpr std::string_view kFinal =
    "refused: expected 'Type <text> into the <id>|\"<label>\" field', 'Press the "
    "<id>|\"<label>\" button', 'Click \"<text>\"', 'Clear the … field', 'Press <Key>', or 'Wait "
    "until page shows <text>'";
// Expected when one target carries two `in the item containing` clauses.
constexpr std::string_view kNested =
    "refused: a scoped target cannot be nested: name ONE container (or one cell) and address the "
    "element inside it";

// Both views point at string literals, which live as long as the program. A row built from a
// temporary std::string would dangle before expect_sentences reads it.
struct SentenceCase {
  std::string_view sentence;
  std::string_view outcome;
};

// The span lets tables of different lengths share one loop. GoogleTest reports a mismatch at the
// line inside this helper, not at the row, so the sentence is streamed to tell which row failed.
// EXPECT_EQ rather than ASSERT_EQ keeps the loop going, and one run shows all the rows that
// differ.
void expect_sentences(std::span<const SentenceCase> cases) {
  for (const auto& c : cases)
    EXPECT_EQ(outcome(web::resolve_plain(c.sentence)), c.outcome) << c.sentence;
}

// The guard depends on where the marker stands. `${captured.order}` as the typed text passes
// through unexpanded, but in a field label, a click text, a path or an awaited page text it is
// refused. The marker is matched with case, so `${Captured.order}` counts as ordinary text.
TEST(WebSentences, CaptureGuard) {
  const SentenceCase cases[] = {
      {"Type ${captured.order} into the \"Search\" field",
       "TypeText { target: Text(\"Search\"), text: \"${captured.order}\" }"},
      {"Click \"${captured.order}\"", kCaptureGuard},
      {"Go to /orders/${captured.order}", kCaptureGuard},
      {"Wait until page shows ${captured.order}", kCaptureGuard},
      {"Type x into the \"${captured.f}\" field", kCaptureGuard},
      // SentenceCase-sensitive marker: this is no capture reference.
      {"Click \"${Captured.order}\"",
       "Press { target: Text(\"${Captured.order}\"), label: \"${Captured.order}\", dialog: None }"},
  };
  expect_sentences(cases);
}

// Keywords are matched without regard to case, but arguments keep theirs: the download name
// `Report` stays capitalised, which a `Remember` name may not be. Quotes around a path or an
// awaited text are kept as part of it. `within 30 seconds` and `within 5s` become 30000 and 5000
// ms, and without a limit both waits get 60000. A scoped scroll target is accepted with a pixel
// offset but refused with `to the top`, and an offset without `px` has its own message.
TEST(WebSentences, ScrollNavigateReloadWaits) {
  const SentenceCase cases[] = {
      {"Scroll to the top", "Scroll { target: None, to: Top }"},
      {"scroll TO bottom", "Scroll { target: None, to: Bottom }"},
      {"Scroll the 2nd \"Panel\" to the bottom",
       "Scroll { target: Some(Nth(2, Text(\"Panel\"))), to: Bottom }"},
      {"Scroll \"Terms\" into view", "Scroll { target: Some(Text(\"Terms\")), to: IntoView }"},
      {"Scroll \"List\" in the item containing \"Cart\" to 147px",
       "Scroll { target: Some(Scoped { container: \"item\", anchor: \"Cart\", also: [], inner: "
       "Text(\"List\") }), to: Offset(147) }"},
      {"Scroll \"List\" to 147",
       "refused: a scroll offset needs its unit: write 'to 147px', not 'to 147'"},
      {"Scroll \"List\" in the item containing \"Cart\" to the top", kScroll},
      {"Scroll \"List\" sideways", kScroll},
      {"Scroll down", kScroll},
      {"Go to /orders?id=7", "Navigate { path: \"/orders?id=7\" }"},
      {"navigate to  \"https://x.test\" ", "Navigate { path: \"\\\"https://x.test\\\"\" }"},
      {"Go to", kFinal},
      {"Reload the PAGE", "Reload"},
      {"Reload the page.", kFinal},
      {"Wait until the download completes as report within 30 seconds",
       "CaptureDownload { name: \"report\", timeout_ms: 30000 }"},
      {"wait until the download completes as Report",
       "CaptureDownload { name: \"Report\", timeout_ms: 60000 }"},
      {"Wait until the download completes as", "refused: no name to capture the download as"},
      {"Wait until page shows \"Saved\" within 5s",
       "AssertText { target: Surface, expected: \"\\\"Saved\\\"\", matcher: Contains, timeout_ms: "
       "5000 }"},
      {"Wait until page shows Saved",
       "AssertText { target: Surface, expected: \"Saved\", matcher: Contains, timeout_ms: 60000 "
       "}"},
  };
  expect_sentences(cases);
}

// The last `into the` separates text from field, so `a into the b INTO THE 2nd "Name" FIELD` types
// `a into the b`. Spacing matters: `Type into the "Name" field` has no text before a separator and
// types the whole rest into the focused element, while a second space after `Type` leaves an empty
// text and is refused. `Type` keeps quotes in its text, `Upload` strips them from its path. An
// ordinal needs a quoted label, so `2nd qty` is refused.
TEST(WebSentences, TypingAndUploading) {
  const SentenceCase cases[] = {
      {"Type \"hello\" into the \"Name\" field",
       "TypeText { target: Text(\"Name\"), text: \"\\\"hello\\\"\" }"},
      {"type a into the b INTO THE 2nd \"Name\" FIELD",
       "TypeText { target: Nth(2, Text(\"Name\")), text: \"a into the b\" }"},
      {"Type 42 into the qty field", "TypeText { target: AutomationId(\"qty\"), text: \"42\" }"},
      {"Type 42 into the \"Qty\" column of the row containing \"Order 7\"",
       "TypeText { target: Cell { column: \"Qty\", anchor: \"Order 7\", also: [] }, text: \"42\" "
       "}"},
      {"Type 42 into the \"Qty\" in the iframe \"Cart\" field",
       "TypeText { target: Framed { frame: \"Cart\", inner: Text(\"Qty\") }, text: \"42\" }"},
      {"Type hello", "TypeFocused { text: \"hello\" }"},
      {"Type into the \"Name\" field", "TypeFocused { text: \"into the \\\"Name\\\" field\" }"},
      {"Type  into the \"Name\" field", "refused: missing text to type"},
      {"Type 42 into the qty", kType},
      {"Type 42 into the 2nd qty field", kType},
      {"Type 42 into the \"Qty\" box", kType},
      {"Upload \"a b.pdf\" into the \"Attachment\" field",
       "Upload { target: Text(\"Attachment\"), path: \"a b.pdf\" }"},
      {"Upload ./x.pdf into the 2nd \"css:input[type=file]\" Field",
       "Upload { target: Nth(2, Css(\"input[type=file]\")), path: \"./x.pdf\" }"},
      {"Upload x.pdf into the file-input field",
       "Upload { target: AutomationId(\"file-input\"), path: \"x.pdf\" }"},
      {"Upload \"\" into the \"A\" field", "refused: missing file path to upload"},
      {"Upload x.pdf", kUpload},
      {"Upload x.pdf into the \"A\" in the item containing \"B\" field", kUpload},
  };
  expect_sentences(cases);
}

// Both bounds are inclusive, as the rows with 0 and 100 show. `nan` reads as a number and must
// fail the range check, which a test written only as `x < 0 || x > 100` would let through, since
// comparisons with NaN are false. `abc` is no number at all and gets the general click message.
TEST(WebSentences, ClicksAtOffsets) {
  const SentenceCase cases[] = {
      {"Click \"Map\" at 50%, 100%",
       "ClickAt { target: Text(\"Map\"), x_pct: 50.0, y_pct: 100.0 }"},
      {"Click the 2nd \"Map\" at 0 %, 12.5%",
       "ClickAt { target: Nth(2, Text(\"Map\")), x_pct: 0.0, y_pct: 12.5 }"},
      {"click 3rd \"Map\" at 1%,2%", "ClickAt { target: Nth(3, Text(\"Map\")), x_pct: 1.0, y_pct: 2.0 }"},
      {"Click \"Map\" at 101%, 5%",
       "refused: a click offset is a percentage of the element's own box, so both parts must be "
       "between 0% and 100%"},
      {"Click \"Map\" at nan%, 5%",
       "refused: a click offset is a percentage of the element's own box, so both parts must be "
       "between 0% and 100%"},
      {"Click \"Map\" at abc%, 5%", kClick},
      {"Click \"Map\" at 5%", kClick},
      {"Click \"Map\" now at 5%, 5%", kClick},
  };
  expect_sentences(cases);
}

// Two or more quoted options become SelectOptions, while one unquoted option becomes a TypeText on
// the field. `Replace` yields two actions on the same target, shown joined by ` ; `, and Clear has
// to come first or it would wipe the new text. Its quoted form accepts `Field With` in capitals,
// but the form with a bare id does not. `Remember how many` sets count to true and takes no
// ordinal.
TEST(WebSentences, SelectReplaceRemember) {
  const SentenceCase cases[] = {
      {"Select \"Red\", \"Blue\" and \"Green\" from the \"Colour\" dropdown",
       "SelectOptions { target: Text(\"Colour\"), values: [\"Red\", \"Blue\", \"Green\"] }"},
      {"Select Admin from the \"Role\" field", "TypeText { target: Text(\"Role\"), text: \"Admin\" }"},
      {"Select Admin in the role dropdown",
       "TypeText { target: AutomationId(\"role\"), text: \"Admin\" }"},
      {"Select \"Admin\" from the \"Role\" field",
       "refused: a quoted list needs at least two options; to select one, write it unquoted - "
       "'Select Admin from the \"Role\" field'"},
      {"Select Admin", kSelect},
      {"Select  from the \"Role\" field", kSelect},
      {"Select Admin from the \"Role\" list", kSelect},
      {"Replace the \"Name\" Field With  Bob ",
       "Clear { target: Text(\"Name\") } ; TypeText { target: Text(\"Name\"), text: \"Bob\" }"},
      {"Replace the 2nd \"Name\" field with Bob",
       "Clear { target: Nth(2, Text(\"Name\")) } ; TypeText { target: Nth(2, Text(\"Name\")), "
       "text: \"Bob\" }"},
      {"Replace the name field with Bob",
       "Clear { target: AutomationId(\"name\") } ; TypeText { target: AutomationId(\"name\"), "
       "text: \"Bob\" }"},
      {"Replace the name Field With Bob", kReplace},
      {"Replace the \"Name\" with Bob", kReplace},
      {"Remember how many \"Row\" appear as rows",
       "Capture { target: Text(\"Row\"), name: \"rows\", count: true }"},
      {"Remember how many \"Row\" APPEARS AS n_2",
       "Capture { target: Text(\"Row\"), name: \"n_2\", count: true }"},
      {"Remember how many \"Row\" appear as Total", kCaptureName},
      {"Remember how many 2nd \"Row\" appear as rows",
       "refused: expected 'Remember how many \"<target>\" appear as <name>'"},
      {"Remember the \"Total\" as total",
       "Capture { target: Text(\"Total\"), name: \"total\", count: false }"},
      {"Remember the \"Total\" column of the row containing \"Order 7\" as total",
       "Capture { target: Cell { column: \"Total\", anchor: \"Order 7\", also: [] }, name: "
       "\"total\", count: false }"},
      {"Remember the 2nd \"Total\" as 2nd", kCaptureName},
      {"Remember the \"Total\"", "refused: expected 'Remember the [2nd ]\"<target>\" as <name>'"},
  };
  expect_sentences(cases);
}

// A quoted name becomes a Text target and a bare one an AutomationId, and the label repeats the
// name without its quotes. A dialog clause after the comma fills the dialog field, with message
// None when no text is quoted. `Control+V` comes out as a lower-case `v` with the modifier Ctrl.
// `F5` is accepted here because resolve_plain does not apply the function key refusal tested
// further down.
TEST(WebSentences, CheckboxesClearPress) {
  const SentenceCase cases[] = {
      {"Check the \"Terms\" checkbox", "SetChecked { target: Text(\"Terms\"), checked: true }"},
      {"Uncheck the terms checkbox",
       "SetChecked { target: AutomationId(\"terms\"), checked: false }"},
      {"Check the \"Terms\" in the item containing \"Row 1\"",
       "SetChecked { target: Scoped { container: \"item\", anchor: \"Row 1\", also: [], inner: "
       "Text(\"Terms\") }, checked: true }"},
      // Not a checkbox phrase: the sentence goes on and ends in the final
      // message.
      {"Check the \"Terms\" box", kFinal},
      {"Clear the \"Search\" field", "Clear { target: Text(\"Search\") }"},
      {"Clear the search",
       "refused: expected 'Clear the [2nd ]\"<label>\" field' or 'Clear the <id> field'"},
      {"Press the \"Save\" button",
       "Press { target: Text(\"Save\"), label: \"Save\", dialog: None }"},
      {"Press the 2nd \"Save\" BUTTON",
       "Press { target: Nth(2, Text(\"Save\")), label: \"Save\", dialog: None }"},
      {"Press the \"Delete\" button, accepting the \"Sure?\" dialog",
       "Press { target: Text(\"Delete\"), label: \"Delete\", dialog: Some(Dialog { disposition: "
       "Accept, message: Some(\"Sure?\"), match: \"contains\", reply: None }) }"},
      {"Press the \"Delete\" in the item containing \"Order 42\"",
       "Press { target: Scoped { container: \"item\", anchor: \"Order 42\", also: [], inner: "
       "Text(\"Delete\") }, label: \"Delete\", dialog: None }"},
      {"Press the save-btn button, dismissing the dialog",
       "Press { target: AutomationId(\"save-btn\"), label: \"save-btn\", dialog: Some(Dialog { "
       "disposition: Dismiss, message: None, match: \"contains\", reply: None }) }"},
      {"Press the Enter key", kPressThe},
      {"Press the \"Save\" link", kPressThe},
      {"Press Enter", "PressKey { key: \"Enter\", modifiers: [] }"},
      {"Press Control+V", "PressKey { key: \"v\", modifiers: [Ctrl] }"},
      {"Press F5", "PressKey { key: \"F5\", modifiers: [] }"},
      {"Press a", kPressKey},
  };
  expect_sentences(cases);
}

// The label keeps the quoted text as written, so `css:#save` gives a Css target without the prefix
// but a label with it. An ordinal on a scoped target has its own refusal, since container and
// anchor already pick the element. `Drag` takes no scoped target on either side.
TEST(WebSentences, ClickLikeForms) {
  const SentenceCase cases[] = {
      {"Right-click \"Row\"",
       "ContextClick { target: Text(\"Row\"), label: \"Row\", dialog: None }"},
      {"right click the 2nd \"Row\"",
       "ContextClick { target: Nth(2, Text(\"Row\")), label: \"Row\", dialog: None }"},
      {"Right-click Row", "refused: expected 'Right-click \"<text>\"' or 'Right-click the [2nd ]\"<text>\"'"},
      {"Double click \"Row\"",
       "DoubleClick { target: Text(\"Row\"), label: \"Row\", dialog: None }"},
      {"Double-click 2nd \"Row\"",
       "refused: expected 'Double-click \"<text>\"' or 'Double-click the [2nd ]\"<text>\"'"},
      {"Hover   OVER the \"Menu\"", "Hover { target: Text(\"Menu\"), label: \"Menu\", dialog: None }"},
      {"Hover \"Menu\"", "refused: expected 'Hover over \"<text>\"' or 'Hover over the [2nd ]\"<text>\"'"},
      {"Drag \"A\" ONTO the 2nd \"B\"",
       "Drag { target: Text(\"A\"), label: \"A\", onto: Nth(2, Text(\"B\")), onto_label: \"B\" }"},
      {"Drag \"A\" in the item containing \"X\" onto \"B\"", kDrag},
      {"Drag \"A\" onto \"B\" in the item containing \"X\"", kDrag},
      {"Click \"Save\"", "Press { target: Text(\"Save\"), label: \"Save\", dialog: None }"},
      {"Click the \"css:#save\"", "Press { target: Css(\"#save\"), label: \"css:#save\", dialog: None }"},
      {"Click \"Delete\" in the item containing \"Order 42\", accepting the dialog",
       "Press { target: Scoped { container: \"item\", anchor: \"Order 42\", also: [], inner: "
       "Text(\"Delete\") }, label: \"Delete\", dialog: Some(Dialog { disposition: Accept, "
       "message: None, match: \"contains\", reply: None }) }"},
      {"Click the 2nd \"Delete\" in the item containing \"Order 42\"",
       "refused: an ordinal cannot address a scoped target: the target is identified by its "
       "container and anchor, not by position"},
      {"Click \"Save\" now", kClick},
      {"Click \"Save\" in the item containing \"A\" in the item containing \"B\"", kNested},
      {"Click Save", kClick},
      {"Tap \"Save\"", kFinal},
  };
  expect_sentences(cases);
}

// Uses web::resolve, the entry point for whole flow steps, because the function key refusal
// appears there and not in resolve_plain.
TEST(WebSteps, AssertionsFunctionKeysAndOtherForms) {
  auto fkey = web::resolve(flow::FlowStep::plain("  Press Shift+F12 "));
  // The message names the key alone, so `Shift+F12` is reported as `F12`, while the step keeps the
  // full sentence with its outer spaces trimmed.
  ASSERT_FALSE(fkey.ok());
  EXPECT_EQ(fkey.error().step, "Press Shift+F12");
  EXPECT_EQ(fkey.error().reason,
            "`F12` cannot be dispatched by the browser adapter (no CDP key definition); function "
            "keys are desktop-only — on web, drive the control itself with `Press the "
            "\"<label>\" button` or `Click \"<text>\"`");
  // The key is reported in upper case even when written `f5`.
  EXPECT_EQ(outcome(web::resolve(flow::FlowStep::plain("Press f5"))),
            "refused: `F5` cannot be dispatched by the browser adapter (no CDP key definition); "
            "function keys are desktop-only — on web, drive the control itself with `Press the "
            "\"<label>\" button` or `Click \"<text>\"`");
  EXPECT_EQ(outcome(web::resolve(flow::FlowStep::plain("Press Enter"))),
            "PressKey { key: \"Enter\", modifiers: [] }");
  // An assertion step without a limit gets 10000 ms, unlike the 60000 of the `Wait until page
  // shows` sentence, though both give the same kind of action.
  EXPECT_EQ(outcome(web::resolve(flow::FlowStep::assertion("page shows Done"))),
            "AssertText { target: Surface, expected: \"Done\", matcher: Contains, timeout_ms: "
            "10000 }");
  // A prompt step is no browser action, so resolve answers with an error that names the step by
  // kind and text.
  auto other = web::resolve(flow::FlowStep::prompt("hello"));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), unresolvable("prompt: hello", "handled before app dispatch"));
}

TEST(WebSentences, ErrorsNameTheTrimmedSentence) {
  // The trailing U+00A0 must go along with the plain spaces, so trimming has to know Unicode white
  // space and not just ASCII.
  auto r = web::resolve_plain("  Click Save \u00a0");
  // ASSERT stops the test here if the sentence resolves, before error() is read from a result that
  // has none.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().step, "Click Save");
  EXPECT_EQ(r.error().display(),
            "cannot resolve step 'Click Save': expected 'Click \"<text>\"' or 'Click the [2nd "
            "]\"<text>\"'");
}

}  // namespace
}  // namespace vs::grammar
