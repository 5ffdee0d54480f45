// The step grammar's entry point: one flow-spec step of an app kind into
// the ordered actions that perform it, with no model call.
//
// `resolve_step` owns what applies to every app kind: the refusal table of
// constructs the grammar refuses outright (loops, branches, patterns, text
// between markers, date expressions, actions without the pointer), the
// out-of-band check steps (`assert_sql`, `assert_api`, `assert_spreadsheet`,
// `assert_screenshot`), the dispatch by the app kind's grammar in
// trace/app_kinds.def ("web"; "sap" and "vision"; "calc", "notepad",
// "windows"), and the refusal of untrusted-event actions
// (hover, right-click, double-click, upload, click-at) inside an iframe.
//
// Contract: deterministic and pure: no driver, file or environment is
// touched, no pattern is compiled, nothing survives the call. Any thread.
// An internal fault inside (an exception of any kind) never escapes: it
// becomes RulesError::Unresolvable "internal parser error ({}) — please
// report this step text". The recorder calls this for every step it
// authors by grammar, for guards and for `when:` conditions; grounding of
// model-authored `rule_step`s calls it too.
#pragma once

#include <string_view>

#include "flow/step.h"
#include "grammar/resolved.h"

namespace vs::grammar {

// `app` is the app kind as written (compared exactly: "Web" has no rules).
// An empty list is a valid answer (`assert_no_secret_leak`, on any app).
RulesResult<Actions> resolve_step(std::string_view app, const flow::FlowStep& step);

}  // namespace vs::grammar
