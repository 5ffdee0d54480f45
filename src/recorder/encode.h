// Trace step encoding: one performed `ResolvedAction` becomes one trace
// `Step` (id, intent, action type and parameters, selector ladder, waits),
// and the texts and predicates the recording loop words its checks with.
//
// The encodings are a file format read by replay: which keys are written and
// which are left out both matter. Action parameters, expectations and
// selector payloads are written through their typed views (trace/params.h),
// the ones replay reads them through. Texts are copied as the action holds them;
// a `${NAME}` or `${captured.NAME}` reference is never resolved here.
//
// Contract: pure functions on plain values, any thread; nothing here touches
// a driver, a file or the clock. `resolved_values` alone reads the process
// environment (through src/base's locked environment).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/json.h"
#include "flow/spec.h"
#include "grammar/resolved.h"
#include "trace/params.h"
#include "trace/step.h"

namespace vs::recorder {

// The trace step of one performed action. `number` is the step's 1-based
// position in the trace; `app` the app kind it is recorded under;
// `step_timeout_ms` the wait budget written into the step's `element_exists`
// wait. `surface`, guards, repeat, hints, `observed` and the recording span
// are left for the recording loop to complete. Never fails.
trace::Step step_for(uint64_t number, std::string_view intent, std::string_view app,
                     const grammar::ResolvedAction& action, uint64_t step_timeout_ms);

// The values the flow's `${NAME}` references have now, of four characters or
// more, ascending by bytes without repeats: the texts no trace may hold.
std::vector<std::string> resolved_values(const flow::FlowSpec& spec);
// The same values with the NAME each was read from, as (value, NAME), in
// the order the references appear; a value read by several names keeps the
// first.
std::vector<std::pair<std::string, std::string>> resolved_named_values(const flow::FlowSpec& spec);

// The element fingerprint with every text that holds a secret value dropped
// and the others cut to 80 characters; none when no text is left.
std::optional<trace::Observed> observed(const std::optional<trace::Fingerprint>& fingerprint,
                                        const std::vector<std::string>& secrets);

// The names a select action chose its options by, when the options it chose
// are to be kept in its step: none for other actions, and none when a name
// holds a `${NAME}` or `${captured.NAME}` reference (what it names may
// differ from run to run, so such a step chooses by the resolved name).
std::optional<std::vector<std::string>> choice_names(const grammar::ResolvedAction& action);
// Keeps the options a choice list held selected once the step chose them in
// the step's type_text parameters; another step, or no options, is left as
// it was.
void keep_chosen(trace::Step& step, const std::vector<trace::ChosenOption>& chosen);
// The note for names that chose an option they only begin: "no option reads
// \"High\"; the option chosen reads \"High - customer\"" (names compared
// trimmed, with the options' values and texts); none when every name is an
// option's value or whole text.
std::optional<std::string> loose_choice_note(const std::vector<std::string>& names,
                                             const std::vector<trace::ChosenOption>& chosen);

// A one-line account of a performed action ("clicked Text(\"Save\")").
std::string action_summary(const grammar::ResolvedAction& action);
// "id:<id>" or "css:<selector>" for typing into (or clearing) a field with an
// identifier or css target; none otherwise.
std::optional<std::string> write_token(const grammar::ResolvedAction& action);
// Whether the text reads as an address: holds "://" or a `${NAME}` reference.
bool names_an_address(std::string_view text);

// "style {} is '{}'" / "style {} is not '{}'".
std::string describe_style(std::string_view prop, std::string_view value, bool negate);
// "text matching capture '{}' ('{}')" or, with an offset,
// "capture '{}' ('{}') + 5" / "- 0.5".
std::string describe_capture(std::string_view name, std::string_view value,
                             std::optional<double> offset);
// The (expected, actual) texts of a failed attribute check. `found`: the
// element was found; `attribute`: its value of the attribute, if it has it.
std::pair<std::string, std::string> describe_attribute(std::string_view name,
                                                       const grammar::AttrCheck& check,
                                                       bool found,
                                                       const std::optional<std::string>& attribute);
// The capture names ascending by bytes, joined with ", ".
std::string in_scope(std::vector<std::string> names);

}  // namespace vs::recorder
