/*
 * Resolves steps for desktop apps by reusing the web grammar and refusing the results that windows
 * apps cannot take. Plain text goes through windows::resolve_plain, which checks each action with
 * reject_unsupported, so one refusal fails the whole step. The calculator and notepad resolvers
 * try their own phrases first and turn them into actions on fixed automation ids. What they do not
 * recognize falls through to the windows grammar for plain steps and to the shared assertion
 * grammar for checks.
 */
#include "grammar/desktop.h"

#include <string>

#include "base/format.h"
#include "base/unicode.h"
#include "grammar/assertions.h"
#include "grammar/sap.h"
#include "grammar/text.h"
#include "grammar/web.h"

namespace vs::grammar {

namespace {

using ActionKind = ResolvedAction::Kind;
using StepKind = flow::FlowStep::Kind;

// ---- windows -------------------------------------------------------------

// What the windows grammar does with each action kind it looks at: refuse
// the kind outright (naming it by `word`), or check the target the action
// addresses. Kinds not listed pass unchecked.
enum class WindowsRule : uint8_t { Refuse, CheckTarget };
// word is read only for Refuse, where it fills the message, so CheckTarget rows leave it empty.
struct WindowsRow {
  ActionKind kind;
  WindowsRule rule;
  std::string_view word;
};
// reject_unsupported stops at the first row of a kind, so each kind may have one row only; a
// second would never be reached.
constexpr WindowsRow kWindowsRows[] = {
    {ActionKind::Upload, WindowsRule::Refuse, "upload"},
    {ActionKind::ContextClick, WindowsRule::Refuse, "right-click"},
    {ActionKind::DoubleClick, WindowsRule::Refuse, "double-click"},
    {ActionKind::Hover, WindowsRule::Refuse, "hover"},
    {ActionKind::Navigate, WindowsRule::Refuse, "`Go to`"},
    {ActionKind::Reload, WindowsRule::Refuse, "`Reload the page`"},
    {ActionKind::Press, WindowsRule::CheckTarget, {}},
    {ActionKind::TypeText, WindowsRule::CheckTarget, {}},
    {ActionKind::Capture, WindowsRule::CheckTarget, {}},
    {ActionKind::AssertText, WindowsRule::CheckTarget, {}},
    {ActionKind::AssertCaptured, WindowsRule::CheckTarget, {}},
    {ActionKind::Clear, WindowsRule::CheckTarget, {}},
    {ActionKind::SetChecked, WindowsRule::CheckTarget, {}},
    {ActionKind::AssertChecked, WindowsRule::CheckTarget, {}},
    {ActionKind::AssertEnabled, WindowsRule::CheckTarget, {}},
    {ActionKind::AssertPresence, WindowsRule::CheckTarget, {}},
};

constexpr std::string_view kNotOnWindows = "{} is not implemented for windows apps yet";
constexpr std::string_view kCssWebOnly =
    "`css:` selectors are web-only; address a windows control by its visible label, or "
    "`id:<AutomationId>`";
constexpr std::string_view kCssContainerPrefix = "css:";

// True when the target, looked through ordinals and containers, is a CSS
// selector or sits in a container given by one. An iframe is not looked
// into.
bool css_addressed(const Target& t) {
  // Walks inward with a pointer until something decides. For the second match of a text inside the
  // container css:.row, it steps through Nth, meets the Scoped container and answers true without
  // looking at the text.
  const Target* at = &t;
  while (true) {
    if (const auto* nth = at->get<target::Nth>()) {
      at = &*nth->inner;
    } else if (const auto* scoped = at->get<target::Scoped>()) {
      if (scoped->container.starts_with(kCssContainerPrefix)) return true;
      at = &*scoped->inner;
    } else {
      // Every form other than Nth and Scoped ends the walk here, and only a Css target counts.
      return at->kind() == Target::Kind::Css;
    }
  }
}

// Runs every action through reject_unsupported; the first refusal wins.
RulesResult<Actions> windows_checked(std::string_view step, Actions actions) {
  for (const ResolvedAction& a : actions)
    if (auto refusal = windows::reject_unsupported(step, a)) return err(std::move(*refusal));
  return actions;
}

// ---- calculator ----------------------------------------------------------

constexpr std::string_view kResultsId = "CalculatorResults";

// The key words of "press <key>", compared after trimming and Unicode
// lowercasing, and the button each one clicks.
struct CalcKey {
  std::string_view word;
  std::string_view id;
  std::string_view label;
};
// The typed word is lowercased before an exact comparison, so entries must be lowercase. Several
// words may share a button, as equal and equals do.
constexpr CalcKey kCalcKeys[] = {
    {"add", "plusButton", "Plus"},
    {"plus", "plusButton", "Plus"},
    {"minus", "minusButton", "Minus"},
    {"subtract", "minusButton", "Minus"},
    {"times", "multiplyButton", "Multiply by"},
    {"multiply", "multiplyButton", "Multiply by"},
    {"divide", "divideButton", "Divide by"},
    {"equal", "equalButton", "Equals"},
    {"equals", "equalButton", "Equals"},
    {"clear", "clearButton", "Clear"},
};

// The characters of "type <number>" and the button each one clicks; the
// digit buttons are "num{}Button" with the digit in place.
struct CalcChar {
  char c;
  std::string_view label;
};
constexpr CalcChar kCalcChars[] = {
    {'0', "Zero"},
    {'1', "One"},
    {'2', "Two"},
    {'3', "Three"},
    {'4', "Four"},
    {'5', "Five"},
    {'6', "Six"},
    {'7', "Seven"},
    {'8', "Eight"},
    {'9', "Nine"},
    {'.', "Decimal separator"},
};
// The character 7 gives num7Button. The decimal point has no digit to insert and so uses its own
// id.
constexpr std::string_view kDigitButton = "num{}Button";
constexpr std::string_view kDecimalButton = "decimalSeparatorButton";

constexpr std::string_view kExpectedDisplay = "expected 'display shows <value>'";
constexpr std::string_view kNotDigit = "'{}' is not a digit or decimal point";
constexpr std::string_view kUnknownKey = "unknown calculator key '{}'";

constexpr std::string_view kDisplayShows = "display shows ";
constexpr std::string_view kTypeKeyword = "type ";
constexpr std::string_view kPress = "press ";

ResolvedAction click(std::string_view id, std::string_view label) {
  return action::Press{Target::automation_id(std::string(id)), std::string(label), std::nullopt};
}

// The clicks that type `number`, or the first character that is neither a
// digit nor ".", as its own UTF-8 text.
Result<Actions, std::string> calc_type(std::string_view number) {
  // Makes one click per character, in order: 12.5 clicks num1Button, num2Button,
  // decimalSeparatorButton and num5Button. An empty number would give an empty list, but resolve
  // trims the text before removing "type ", so at least one character is left.
  Actions clicks;
  size_t pos = 0;
  while (pos < number.size()) {
    // decode_utf8 moves pos past the character, so its start is kept to cut the whole character
    // out for the error.
    const size_t at = pos;
    char32_t cp;
    decode_utf8(number, pos, cp);
    const CalcChar* found = nullptr;
    for (const CalcChar& row : kCalcChars)
      if (static_cast<char32_t>(row.c) == cp) found = &row;
    // The clicks gathered so far are dropped, so a number is typed completely or not at all.
    if (!found) return err(std::string(number.substr(at, pos - at)));
    const std::string digit(1, found->c);
    clicks.push_back(found->c == '.' ? click(kDecimalButton, found->label)
                                     : click(fmt(kDigitButton, {digit}), found->label));
  }
  return clicks;
}

// ---- notepad -------------------------------------------------------------

constexpr std::string_view kDocumentId = "15";
constexpr std::string_view kDocumentContains = "document contains ";
constexpr std::string_view kNotepadIntoThe = " into the ";

// Shared by the calculator's display check and notepad's document check, which differ only in id
// and match kind. The wait is always kDefaultTimeoutMs.
ResolvedAction check_text(std::string_view id, std::string_view expected, TextMatch::Kind kind) {
  return action::AssertText{Target::automation_id(std::string(id)), std::string(expected),
                            TextMatch::of(kind), kDefaultTimeoutMs};
}

}  // namespace

// ---- windows -------------------------------------------------------------

namespace windows {

std::optional<RulesError> reject_unsupported(std::string_view step, const ResolvedAction& action) {
  for (const WindowsRow& row : kWindowsRows) {
    if (row.kind != action.kind()) continue;
    // For ContextClick this reads "right-click is not implemented for windows apps yet".
    if (row.rule == WindowsRule::Refuse) return unresolvable(step, fmt(kNotOnWindows, {row.word}));
    // An action may have no target, in which case there is nothing to check and it passes.
    const Target* t = action.target();
    if (t && css_addressed(*t)) return unresolvable(step, kCssWebOnly);
    return std::nullopt;
  }
  return std::nullopt;
}

RulesResult<Actions> resolve_plain(std::string_view text) {
  Actions actions = VS_TRY(web::resolve_plain(text));
  // The web grammar receives the text as written; only the step named in a refusal is trimmed.
  return windows_checked(trim(text), std::move(actions));
}

RulesResult<Actions> resolve(const flow::FlowStep& step) {
  if (step.is(StepKind::Plain)) return resolve_plain(*step.text());
  // Steps that are not plain text are resolved by the sap grammar but pass the same windows check,
  // with the step's intent named in a refusal.
  Actions actions = VS_TRY(sap::resolve(step));
  return windows_checked(step.intent(), std::move(actions));
}

}  // namespace windows

// ---- calculator ----------------------------------------------------------

namespace calc {

RulesResult<Actions> resolve(const flow::FlowStep& step) {
  if (step.is(StepKind::Assert)) {
    const std::string_view text = trim(*step.text());
    // "display shows 8" becomes a NumericEquals check for 8 on the results element.
    if (auto value = strip_prefix_ci(text, kDisplayShows))
      return Actions{check_text(kResultsId, trim(*value), TextMatch::Kind::NumericEquals)};
    auto fallback = assertions::resolve(*step.text());
    if (fallback) return fallback;
    // Replaces the assertion grammar's own error with a hint at the calculator phrase.
    return err(unresolvable(text, kExpectedDisplay));
  }
  if (!step.is(StepKind::Plain)) return err(handled_before_dispatch(step));

  const std::string& raw = *step.text();
  const std::string_view text = trim(raw);
  // Holds the calculator's complaint while the windows grammar gets its turn; it is reported only
  // if that fails too.
  std::string pending;
  if (auto number = strip_prefix_ci(text, kTypeKeyword)) {
    // For "type hello" the first character already fails, so pending names 'h' and the windows
    // grammar tries the whole text.
    auto clicks = calc_type(trim(*number));
    if (clicks) return std::move(clicks).value();
    pending = fmt(kNotDigit, {clicks.error()});
  } else if (auto key = strip_prefix_ci(text, kPress)) {
    // "press Equals" becomes equals and clicks equalButton. An unknown word also appears in the
    // message in this lowercased form.
    const std::string word = to_lower(trim(*key));
    for (const CalcKey& row : kCalcKeys)
      if (row.word == word) return Actions{click(row.id, row.label)};
    pending = fmt(kUnknownKey, {word});
  } else {
    // Neither keyword matched, so the windows grammar's result stands, including its error.
    return windows::resolve_plain(raw);
  }
  auto fallback = windows::resolve_plain(raw);
  if (fallback) return fallback;
  return err(unresolvable(text, pending));
}

}  // namespace calc

// ---- notepad -------------------------------------------------------------

namespace notepad {

RulesResult<Actions> resolve(const flow::FlowStep& step) {
  if (step.is(StepKind::Assert)) {
    const std::string_view text = trim(*step.text());
    if (auto expected = strip_prefix_ci(text, kDocumentContains))
      return Actions{check_text(kDocumentId, trim(*expected), TextMatch::Kind::Contains)};
    // Unlike in the calculator, an error from the assertion grammar is passed on unchanged.
    return assertions::resolve(text);
  }
  if (!step.is(StepKind::Plain)) return err(handled_before_dispatch(step));

  const std::string& raw = *step.text();
  const std::string_view text = trim(raw);
  auto rest = strip_prefix_ci(text, kTypeKeyword);
  if (!rest) return windows::resolve_plain(raw);
  const std::string_view typed = trim(*rest);
  // These words may name a field or belong to the text being typed. The windows grammar decides:
  // if it cannot resolve the step, its error is dropped and everything after "type " is typed into
  // the document, " into the " included.
  if (rfind_ci(typed, kNotepadIntoThe)) {
    auto field = windows::resolve_plain(raw);
    if (field) return field;
  }
  return Actions{action::TypeText{Target::automation_id(std::string(kDocumentId)), std::string(typed)}};
}

}  // namespace notepad

}  // namespace vs::grammar
