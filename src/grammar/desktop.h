// The step grammars of Windows desktop apps: any windows app (app kind
// "windows"), and the calculator ("calc") and notepad ("notepad") apps
// whose controls the grammar knows by their UI Automation identifiers.
//
// They reuse the web sentence forms and the assertion grammar and add what
// their application needs:
//   - windows refuses the actions a desktop driver cannot perform (upload,
//     right-click, double-click, hover, go to, reload) and `css:`
//     selectors on the element an action addresses;
//   - calc turns "Type 3.5" into clicks on the digit and decimal-separator
//     buttons, "Press plus" (and the other operator words) into a click on
//     that button, and reads "display shows <value>" numerically from the
//     display;
//   - notepad types into the document (identifier "15") unless the step
//     names a field the sentence forms can read, and reads
//     "document contains <text>" from the document.
// Their results are only ever performed by a desktop driver; where none
// exists the launch is refused before any of them is acted on.
//
// Errors name, as `step`, the step's one-line text for "handled before app
// dispatch" and for refusals of actions that came through the SAP grammar
// (assert steps on windows), else the trimmed step text.
//
// Contract: pure functions of their arguments; any thread.
#pragma once

#include <optional>
#include <string_view>

#include "flow/step.h"
#include "grammar/resolved.h"

namespace vs::grammar {

namespace windows {

// A plain step: `resolve_plain` of its text. Any other step: the SAP
// grammar, then `reject_unsupported` on every action with the step's
// one-line text; the first refusal is the result.
RulesResult<Actions> resolve(const flow::FlowStep& step);

// The web sentence forms of `text` (their errors unchanged), then
// `reject_unsupported` on every action with the trimmed text.
RulesResult<Actions> resolve_plain(std::string_view text);

// Nothing when the action may run on a windows app, else Unresolvable
// {step, reason}: "{} is not implemented for windows apps yet" for upload,
// right-click, double-click, hover, `Go to` and `Reload the page`; the
// web-only selector reason for a `css:` target (also behind an ordinal, or
// a container given by a `css:` selector) of the actions that address an
// element by their target. Drags, offset clicks, option lists, counts,
// attribute and style checks, scrolls, typing into the focus, keys,
// downloads, screenshots and out-of-band checks pass unchecked.
std::optional<RulesError> reject_unsupported(std::string_view step, const ResolvedAction& action);

}  // namespace windows

namespace calc {

// An assert step: "display shows <value>" (any ASCII case) checks the
// display numerically (no within clause is read: it stays in the value);
// anything else goes to the assertion grammar, and when that fails too the
// refusal is "expected 'display shows <value>'".
// A plain step: "type <digits>" clicks one button per digit or ".",
// "press <key word>" clicks the operator, equals or clear button; when
// either does not read, the windows sentence forms may still take the
// whole step, else the calculator's own reason is the refusal. Any other
// plain step: the windows sentence forms. Other forms: "handled before app
// dispatch".
RulesResult<Actions> resolve(const flow::FlowStep& step);

}  // namespace calc

namespace notepad {

// An assert step: "document contains <text>" (any ASCII case) checks the
// document; anything else goes to the assertion grammar.
// A plain step: "type <text>" types the text into the document, unless the
// text holds " into the " and the windows sentence forms read the whole
// step (then theirs is the result). Any other plain step: the windows
// sentence forms. Other forms: "handled before app dispatch".
RulesResult<Actions> resolve(const flow::FlowStep& step);

}  // namespace notepad

}  // namespace vs::grammar
