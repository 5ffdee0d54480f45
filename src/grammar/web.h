// The plain-sentence grammar of web steps, also the sentence grammar the
// SAP, vision and windows grammars build on.
//
// A sentence is matched against a fixed list of forms in a fixed order
// ("scroll ", "go to ", "type ", "upload ", "click ... at x%, y%",
// "select ", "replace the ", "remember ...", "check the ", "clear the ",
// "press the ", "press ", "right-click ", "double-click ", "hover over ",
// "drag ", "click "), each opened by a keyword prefix compared without
// regard to ASCII case. A form whose prefix matched either produces actions
// or fails with its own "expected ..." message; only the offset click and
// the two checkbox forms let the sentence go on to later forms.
//
// Contract: pure, no state, any thread; no patterns are compiled. Errors
// are RulesError::Unresolvable naming the trimmed sentence.
#pragma once

#include <string_view>

#include "flow/step.h"
#include "grammar/resolved.h"

namespace vs::grammar {

namespace web {

// A step of a web app: `assert:` steps go to the assertion grammar, plain
// steps to resolve_plain and then lose any function key (a browser cannot
// send one); other forms are refused (the step resolver handles them first).
RulesResult<Actions> resolve(const flow::FlowStep& step);

// A plain sentence into one action, or two for "Replace the ... with ...".
RulesResult<Actions> resolve_plain(std::string_view text);

}  // namespace web

// True when a sentence that names "${captured." only types the captured
// value: it starts with "type ", and of the parts around its last " into
// the ", the typed part holds the reference and the field part does not.
bool capture_ref_is_typed(std::string_view text);

// The refusal of a step form that an app grammar does not read (the step
// resolver handles those forms before it dispatches): "handled before app
// dispatch", naming the step's one-line text. Every app grammar (web, SAP,
// vision, windows, calc, notepad) refuses with this one.
RulesError handled_before_dispatch(const flow::FlowStep& step);

}  // namespace vs::grammar
