// The scene script: the page-side half of the page inventory. Evaluated in
// the page's main document, it lists what a person can act on or read
// there, each entry with a ready-made target token in the trace's selector
// vocabulary ("css:…", "scoped:…", "framed:…").
//
// The script's value is the JSON text of {"ready": document.readyState is
// "complete", "ready_for": whole milliseconds since the document's
// DOMContentLoaded handlers ended (-1 while it is still loading),
// "entries": [...]}. Entries, in this order:
// - up to 100 rendered elements: form fields first (and the first editable
//   row of each grid), then interactive elements, then readable leaves
//   that have a stable selector or a container-and-anchor token;
// - list collections ("css:{list} > :is(li, [role=\"listitem\"])", with
//   their item count), then for each table its rows collection and its last
//   cell;
// - the controls of same-origin iframes ("framed:{name} > css:{selector}",
//   the frame's body as the "scroll surface").
// An entry's keys: target, css, tag, actionable, type, text, label, row,
// role, value, checked, required, invalid, rule, options, background_color,
// scope, count (each only when it has a value). A password's value is never
// reported; texts are cut at 80 characters, labels at 160, rules at 100,
// option lists at 60 entries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "codec/json.h"

namespace vs::web {

// The script's source: one JavaScript expression.
std::string_view scene_script();

// The entries' `target` strings in order, skipping entries without a
// string target: what two inventories are compared by.
std::vector<std::string> scene_shape(const json::Array& entries);

}  // namespace vs::web
