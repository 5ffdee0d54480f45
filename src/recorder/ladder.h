// Selector ladders: the rungs a recorded step carries for its element, from
// the most to the least robust, built from the element's address (`Target`)
// and completed with what the driver told about the element it used; and the
// driver's own query for a target.
//
// Contract: pure functions on plain values, any thread. The enrichments
// change the ladder of the step they are given in place and nothing else;
// none of them touches the driver (the recording loop asks it and hands the
// answers in). Every rung built here has a confidence of 1.0, 0.9, 0.7 or
// 0.5; a ladder has at most four rungs before enrichment.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/records.h"
#include "grammar/resolved.h"
#include "trace/selector.h"
#include "trace/step.h"

namespace vs::recorder {

// The rungs for `target` under the app kind `app` (compared as exact text).
// `label_hint` is the element's words as the step named them, when the step
// encoder passes one.
std::vector<trace::Selector> selectors_for(std::string_view app, const grammar::Target& target,
                                           const std::optional<std::string>& label_hint);

// Puts an a11y rung built from the hint at the front of the step's ladder.
void enrich_a11y_hint(trace::Step& step, const driver::A11yHints& hints);
// Completes every "cell" rung with the hint's column field and row id.
void enrich_cell_hints(trace::Step& step, const driver::CellHints& hints);
// Completes every "scoped" rung with the hint's container id, if any.
void enrich_scope_hints(trace::Step& step, const driver::ScopeHints& hints);
// Notes on every text rung the rule by which its text found the element
// (the payload's "match"), so that replay takes no element its text finds
// only by a looser rule.
void enrich_text_match(trace::Step& step, trace::TextMatch match);

// Removes from the step's ladder every rung whose payload holds a text (a
// value or a key, at any depth) that `holds_secret` accepts, and returns how
// many it removed. A rung that names its element by a resolved secret value
// is never stored, not even masked: a masked name could never match again.
// References to rungs ("selector_ref" of the action's checks and of the
// waits) follow the rungs that move up; one that pointed at a removed rung
// points at the top of the ladder. The caller decides what a step without
// any rung left means.
size_t drop_secret_rungs(trace::Step& step, const std::function<bool(std::string_view)>& holds_secret);

// The driver's query for a target; none for the whole surface.
std::optional<driver::UiaSelector> target_selector(const grammar::Target& target);
// The driver's query for the element an action works on; none for actions
// without an element (navigation, keys, out-of-band checks, a page scroll).
std::optional<driver::UiaSelector> action_selector(const grammar::ResolvedAction& action);

// Whether the action types into a field (typing, clearing): its text target
// then names a field, and the selector of it prefers, of the elements the
// text names, one that takes typed text (`driver::kFieldControl`).
bool types_into_field(const grammar::ResolvedAction& action);

// Marks the step's text rungs as naming a field to type into.
void mark_field_rungs(trace::Step& step);

}  // namespace vs::recorder
