// The step grammar of SAP GUI flows (app kind "sap") and of flows driven
// through screen recognition (app kind "vision").
//
// Neither app kind has sentence forms of its own: a plain step is read by
// the web sentence forms and an assert step by the assertion grammar, with
// no function-key refusal (a desktop session can send F1 to F12). The
// windows grammar builds on this one for its assert steps.
//
// Contract: pure functions of the step; no driver, file or environment is
// touched. Any thread.
#pragma once

#include "flow/step.h"
#include "grammar/resolved.h"

namespace vs::grammar {

namespace sap {

// An assert step: the assertion grammar of its text. A plain step: the web
// sentence forms of its text. Any other form: Unresolvable {the step's
// one-line text, "handled before app dispatch"}. Errors of the sentence
// forms and of the assertion grammar pass through unchanged.
RulesResult<Actions> resolve(const flow::FlowStep& step);

}  // namespace sap

}  // namespace vs::grammar
