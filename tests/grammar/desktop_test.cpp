// The SAP, vision and Windows desktop grammars: what they add to the web
// sentence forms and the assertion grammar (function keys allowed, windows
// refusals, calculator buttons and display, notepad document), and which
// text their refusals name.
#include "grammar/desktop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "grammar/sap.h"

namespace {

using namespace vs::grammar;
using vs::flow::FlowStep;

// "= " and the debug form of each action joined by " ; ", or "! " and the
// error's display text.
std::string show(const RulesResult<Actions>& r) {
  // The leading "!" keeps a refusal from ever equalling an accepted step's line, which starts with
  // "=". The display text contains the step as the error names it, so the tables check that
  // wording too.
  if (!r) return "! " + r.error().display();
  // Starts without a trailing space because the loop adds the separator before each action. An
  // empty list of actions would therefore print as "=" alone.
  std::string out = "=";
  // The first action is preceded by one space and later ones by " ; ", so two actions A and B give
  // "= A ; B". The order is part of the comparison, which matters where one sentence turns into
  // several button presses.
  for (size_t i = 0; i < r->size(); ++i) out += (i ? " ; " : " ") + debug_text((*r)[i]);
  return out;
}

// Holds a whole FlowStep instead of bare text because the resolvers treat plain, assertion, prompt
// and rules steps differently, and the same words can give another result under another kind.
struct DesktopCase {
  FlowStep step;
  // The full line that show must return, with its "=" or "!" mark.
  std::string want;
};

// Shortens the rows for ordinary action sentences. The text is taken by value and moved on, so a
// literal is turned into a string only once.
FlowStep plain(std::string t) { return FlowStep::plain(std::move(t)); }
// The same for sentences that are to be read as assertions, which the resolvers check against a
// different set of forms.
FlowStep assertion_step(std::string t) { return FlowStep::assertion(std::move(t)); }

// SAP steps use the shared sentence and assertion forms, with function keys let through as
// ordinary key presses, alone or with modifiers.
TEST(SapGrammar, SentenceFormsWithoutTheFunctionKeyRefusal) {
  // Prompt and rules steps are refused even when their text would resolve as a plain step, as
  // `Click "Save"` does, because the kind is looked at before the words. The refusal writes a
  // prompt as "prompt: hello" but a rules step as its bare text. The "Frobnicate" row pins the
  // general help for a sentence that fits no form.
  const std::vector<DesktopCase> cases = {
      {plain("Press F5"), "= PressKey { key: \"F5\", modifiers: [] }"},
      {plain("Press Shift+F12"), "= PressKey { key: \"F12\", modifiers: [Shift] }"},
      {plain("Hover over \"Menu\""),
       "= Hover { target: Text(\"Menu\"), label: \"Menu\", dialog: None }"},
      {plain("Go to /orders"), "= Navigate { path: \"/orders\" }"},
      {assertion_step("page shows Welcome"),
       "= AssertText { target: Surface, expected: \"Welcome\", matcher: Contains, timeout_ms: 10000 }"},
      {plain("Frobnicate the widget"),
       "! cannot resolve step 'Frobnicate the widget': expected 'Type <text> into the <id>|\"<label>\" "
       "field', 'Press the <id>|\"<label>\" button', 'Click \"<text>\"', 'Clear the … field', 'Press "
       "<Key>', or 'Wait until page shows <text>'"},
      {FlowStep::prompt("hello"), "! cannot resolve step 'prompt: hello': handled before app dispatch"},
      {FlowStep::rules("Click \"Save\""),
       "! cannot resolve step 'Click \"Save\"': handled before app dispatch"},
  };
  // Streams intent(), the step's own text, so that a failing row can be found even when two rows
  // expect similar actions.
  for (const auto& c : cases) EXPECT_EQ(show(sap::resolve(c.step)), c.want) << c.step.intent();
}

// A step is first read by the shared forms and then checked for things a Windows control cannot
// do. A refusal here therefore means that the sentence was understood, unlike the general
// "expected ..." help.
TEST(WindowsGrammar, RefusesWebOnlyActionsAndCssTargets) {
  // Begins with the colon that follows the quoted step, so each row writes its own step and
  // appends this shared ending. It has to be a std::string, because adding two string literals
  // would not compile.
  const std::string css =
      ": `css:` selectors are web-only; address a windows control by its visible label, or "
      "`id:<AutomationId>`";
  // Plain steps are named by their trimmed text, as the "Right-click" row with outer spaces shows,
  // whereas the assertion row keeps its leading space. A css: selector is found on the target
  // itself, under an ordinal, and as the container of a scoped target. It is not looked for inside
  // an iframe target or on either end of a drag, so those two rows resolve. "id:saveBtn" becomes
  // an AutomationId target but keeps the prefix in its label.
  const std::vector<DesktopCase> cases = {
      {plain("Hover over \"Menu\""),
       "! cannot resolve step 'Hover over \"Menu\"': hover is not implemented for windows apps yet"},
      {plain("  Right-click \"Row\"  "),
       "! cannot resolve step 'Right-click \"Row\"': right-click is not implemented for windows apps "
       "yet"},
      {plain("Double-click \"Row\""),
       "! cannot resolve step 'Double-click \"Row\"': double-click is not implemented for windows "
       "apps yet"},
      {plain("Upload a.pdf into the \"File\" field"),
       "! cannot resolve step 'Upload a.pdf into the \"File\" field': upload is not implemented for "
       "windows apps yet"},
      {plain("Go to /orders"),
       "! cannot resolve step 'Go to /orders': `Go to` is not implemented for windows apps yet"},
      {plain("Reload the page"),
       "! cannot resolve step 'Reload the page': `Reload the page` is not implemented for windows "
       "apps yet"},
      // css: on the addressed element, behind an ordinal, or as the container.
      {plain("Click \"css:#save\""), "! cannot resolve step 'Click \"css:#save\"'" + css},
      {plain("Click the 2nd \"css:.row\""), "! cannot resolve step 'Click the 2nd \"css:.row\"'" + css},
      {plain("Click \"Save\" in the \"css:.card\" containing \"A\""),
       "! cannot resolve step 'Click \"Save\" in the \"css:.card\" containing \"A\"'" + css},
      {plain("Click \"css:#x\" in the item containing \"A\""),
       "! cannot resolve step 'Click \"css:#x\" in the item containing \"A\"'" + css},
      {plain("Type hi into the \"css:#name\" field"),
       "! cannot resolve step 'Type hi into the \"css:#name\" field'" + css},
      // An assertion is refused after the assertion grammar read it, naming
      // the step's one-line text.
      {assertion_step(" the \"css:#total\" is visible"),
       "! cannot resolve step ' the \"css:#total\" is visible'" + css},
      // What passes.
      {plain("Click \"Save\" in the item containing \"A\""),
       "= Press { target: Scoped { container: \"item\", anchor: \"A\", also: [], inner: "
       "Text(\"Save\") }, label: \"Save\", dialog: None }"},
      {plain("Click \"id:saveBtn\""),
       "= Press { target: AutomationId(\"saveBtn\"), label: \"id:saveBtn\", dialog: None }"},
      {plain("Click \"css:#x\" in the iframe \"Pay\""),
       "= Press { target: Framed { frame: \"Pay\", inner: Css(\"#x\") }, label: \"css:#x\", dialog: "
       "None }"},
      {plain("Drag \"css:#a\" onto \"css:#b\""),
       "= Drag { target: Css(\"#a\"), label: \"css:#a\", onto: Css(\"#b\"), onto_label: \"css:#b\" }"},
      {plain("Press F5"), "= PressKey { key: \"F5\", modifiers: [] }"},
      {assertion_step("the \"Total\" field contains 5"),
       "= AssertText { target: Text(\"Total\"), expected: \"5\", matcher: Contains, timeout_ms: 10000 "
       "}"},
      {FlowStep::prompt("hi"), "! cannot resolve step 'prompt: hi': handled before app dispatch"},
  };
  // Goes through windows::resolve, so each row tests reading and checking together; the last test
  // in this group calls the check alone.
  for (const auto& c : cases) EXPECT_EQ(show(windows::resolve(c.step)), c.want) << c.step.intent();
}

// The calculator's own readings of "Type", "Press" and "display shows" come first. What they
// cannot read is offered to the Windows forms, and only if those fail as well does the
// calculator's reason become the refusal.
TEST(CalcGrammar, ButtonsDisplayAndFallbacks) {
  // Typing a number gives one button press per character: "3.5" becomes Three, Decimal separator,
  // Five, in that order. A single bad character stops this reading, and the refusal names the
  // first one found, which is the space in "3 5" and the whole two-byte "é" rather than half of
  // it. Operation names match in either case and allow extra spaces; an unknown one is quoted in
  // lower case, so "ÄDD" is reported as 'ädd'. "Press Enter" is no calculator key but is still a
  // valid key press. An assertion about the page goes to the general assertion forms and uses
  // Contains, not NumericEquals.
  const std::vector<DesktopCase> cases = {
      {plain("Type 3.5"),
       "= Press { target: AutomationId(\"num3Button\"), label: \"Three\", dialog: None } ; Press { "
       "target: AutomationId(\"decimalSeparatorButton\"), label: \"Decimal separator\", dialog: None "
       "} ; Press { target: AutomationId(\"num5Button\"), label: \"Five\", dialog: None }"},
      {plain("  TYPE   0  "),
       "= Press { target: AutomationId(\"num0Button\"), label: \"Zero\", dialog: None }"},
      {plain("Press   MULTIPLY "),
       "= Press { target: AutomationId(\"multiplyButton\"), label: \"Multiply by\", dialog: None }"},
      {plain("press subtract"),
       "= Press { target: AutomationId(\"minusButton\"), label: \"Minus\", dialog: None }"},
      {plain("Press equals"),
       "= Press { target: AutomationId(\"equalButton\"), label: \"Equals\", dialog: None }"},
      // A character the calculator cannot type: the sentence forms may still
      // read the whole step (here typing into the focus)...
      {plain("Type -5"), "= TypeFocused { text: \"-5\" }"},
      // ...else the calculator's reason is the refusal, naming the trimmed text.
      {plain(" Type 3 5 into the display "),
       "! cannot resolve step 'Type 3 5 into the display': ' ' is not a digit or decimal point"},
      {plain("Type ${captured.total}"),
       "! cannot resolve step 'Type ${captured.total}': '$' is not a digit or decimal point"},
      {plain("Type é into the x"),
       "! cannot resolve step 'Type é into the x': 'é' is not a digit or decimal point"},
      {plain("Press x"), "! cannot resolve step 'Press x': unknown calculator key 'x'"},
      {plain("Press ÄDD"), "! cannot resolve step 'Press ÄDD': unknown calculator key 'ädd'"},
      {plain("Press Enter"), "= PressKey { key: \"Enter\", modifiers: [] }"},
      {plain("Press the \"=\" button"),
       "= Press { target: Text(\"=\"), label: \"=\", dialog: None }"},
      // Other sentences go to the windows forms.
      {plain("Hover over \"7\""),
       "! cannot resolve step 'Hover over \"7\"': hover is not implemented for windows apps yet"},
      // The display, read numerically; no within clause is taken off.
      {assertion_step("display shows 42"),
       "= AssertText { target: AutomationId(\"CalculatorResults\"), expected: \"42\", matcher: "
       "NumericEquals, timeout_ms: 10000 }"},
      {assertion_step(" Display Shows  4.5 within 5 seconds "),
       "= AssertText { target: AutomationId(\"CalculatorResults\"), expected: \"4.5 within 5 seconds\", "
       "matcher: NumericEquals, timeout_ms: 10000 }"},
      {assertion_step("page shows 42"),
       "= AssertText { target: Surface, expected: \"42\", matcher: Contains, timeout_ms: 10000 }"},
      {assertion_step("display shows  "),
       "! cannot resolve step 'display shows': expected 'display shows <value>'"},
      {assertion_step("the display is 42"),
       "! cannot resolve step 'the display is 42': expected 'display shows <value>'"},
      {FlowStep::prompt("1+1"), "! cannot resolve step 'prompt: 1+1': handled before app dispatch"},
  };
  // Rows for the calculator's own forms and rows for the fallbacks share this loop, so a change in
  // the order in which they are tried shows up as a different action or a different reason.
  for (const auto& c : cases) EXPECT_EQ(show(calc::resolve(c.step)), c.want) << c.step.intent();
}

// "Type" always has somewhere to go here. A sentence that names a readable field types into that
// field, and the rest is sent to the document, addressed as AutomationId "15".
TEST(NotepadGrammar, DocumentTypingAndReading) {
  // "Type hello world" must target the document, where the calculator table's "Type -5" goes to
  // whatever has the focus. Quotes in typed text are part of the text; the backslashes in the
  // expected line come from the debug form. The css: row shows the order at work: the field is
  // read, the Windows check refuses it, and the full text after "Type" is then typed into the
  // document. Assertions starting with "document contains" are read against the same control, and
  // others, such as the page title, go to the general forms.
  const std::vector<DesktopCase> cases = {
      {plain("Type hello world"),
       "= TypeText { target: AutomationId(\"15\"), text: \"hello world\" }"},
      {plain("  type   \"quoted\"  "),
       "= TypeText { target: AutomationId(\"15\"), text: \"\\\"quoted\\\"\" }"},
      // A field the sentence forms can read takes the text...
      {plain("Type abc into the \"Find\" field"),
       "= TypeText { target: Text(\"Find\"), text: \"abc\" }"},
      // ...otherwise the whole rest goes into the document, refusals dropped.
      {plain("Type abc into the clipboard"),
       "= TypeText { target: AutomationId(\"15\"), text: \"abc into the clipboard\" }"},
      {plain("Type abc into the \"css:#f\" field"),
       "= TypeText { target: AutomationId(\"15\"), text: \"abc into the \\\"css:#f\\\" field\" }"},
      {plain("Press Control+S"), "= PressKey { key: \"s\", modifiers: [Ctrl] }"},
      {plain("Hover over \"File\""),
       "! cannot resolve step 'Hover over \"File\"': hover is not implemented for windows apps yet"},
      {assertion_step("document contains Hello"),
       "= AssertText { target: AutomationId(\"15\"), expected: \"Hello\", matcher: Contains, "
       "timeout_ms: 10000 }"},
      {assertion_step(" Document CONTAINS  two words "),
       "= AssertText { target: AutomationId(\"15\"), expected: \"two words\", matcher: Contains, "
       "timeout_ms: 10000 }"},
      {assertion_step("page title contains Notepad"),
       "= AssertText { target: Surface, expected: \"Notepad\", matcher: TitleContains, timeout_ms: "
       "10000 }"},
      {FlowStep::prompt("x"), "! cannot resolve step 'prompt: x': handled before app dispatch"},
  };
  // Comparing the target as well as the text matters most here, since a sentence sent to the wrong
  // place would still carry believable text.
  for (const auto& c : cases) EXPECT_EQ(show(notepad::resolve(c.step)), c.want) << c.step.intent();
}

// Builds actions by hand and passes them straight to the check. That reaches kinds and targets
// without finding a sentence for each, and separates the check from the reading of sentences.
TEST(WindowsGrammar, RejectUnsupportedLooksOnlyAtAddressingKinds) {
  // Shared by both lists, so the difference between passing and being refused comes from the kind
  // of action or the wrapping of the target, not from the selector.
  const Target css = Target::css("#x");
  // Kinds outside the check pass with a css: target.
  const std::vector<ResolvedAction> pass = {
      action::ClickAt{css, 50, 50},
      action::SelectOptions{css, {"a", "b"}},
      action::AssertCount{css, 2, 10000},
      action::AssertAttribute{css, "href", AttrCheck::presence(true), 10000},
      action::AssertStyle{css, "color", "red", false, 10000},
      action::Scroll{css, ScrollTo::of(ScrollTo::Kind::Top)},
      action::Press{Target::cell("Total", "Order 1", {}), "x", std::nullopt},
      action::Press{Target::framed("css:#f", css), "x", std::nullopt},
  };
  // The check returns an empty optional when it has no objection. The action's debug text is
  // streamed because these rows have no sentence to identify them.
  for (const auto& a : pass) EXPECT_FALSE(windows::reject_unsupported("s", a)) << debug_text(a);
  // These kinds have their target examined. The Nth row shows that an ordinal is looked through to
  // the css: target inside it, and the last row has a harmless Text target inside a css:
  // container, so the container's name alone is enough for a refusal.
  const std::vector<ResolvedAction> refuse = {
      action::Capture{Target::nth(2, css), "n", false},
      action::AssertCaptured{css, "n", std::nullopt, 10000},
      action::Clear{css},
      action::SetChecked{css, true},
      action::AssertChecked{css, true, 10000},
      action::AssertEnabled{css, true, 10000},
      action::AssertPresence{Target::scoped("css:.card", "A", {}, Target::text("x")), true, 10000},
  };
  for (const auto& a : refuse) {
    auto e = windows::reject_unsupported("s", a);
    // Has to be an ASSERT, because the lines below read through e, and reading an empty optional
    // is undefined behaviour. It ends the test at the first action that is wrongly let through.
    ASSERT_TRUE(e) << debug_text(a);
    EXPECT_EQ(e->kind, RulesError::Kind::Unresolvable);
    // The step text handed in must come back unchanged, as the check sees only the action and
    // cannot rebuild the sentence from it.
    EXPECT_EQ(e->step, "s");
  }
}

}  // namespace
