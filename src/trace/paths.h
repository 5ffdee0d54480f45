// File names derived from a flow spec's or a trace's path.
//
// A spec's stem is its final name less ".flow.yaml", ".yaml" or ".yml" (the
// first that matches, case-sensitive); its trace, values file and the other
// companions are that stem plus a suffix, in the spec's folder:
// `specs/login.flow.yaml` → `specs/login.trace.jsonl`,
// `login.flow.yml` → `login.flow.trace.jsonl`,
// `LOGIN.FLOW.YAML` → `LOGIN.FLOW.YAML.trace.jsonl`.
#pragma once

#include <string>

#include "base/path.h"

namespace vs::trace {

// The spec's final name as text (invalid UTF-8 replaced, empty when the
// path has no final name) less its spec suffix.
std::string spec_stem(const Path& spec);

// Beside the spec: stem + ".trace.jsonl" / ".values.yaml". A path without a
// final name ("/", "a/..") gets the file name appended.
Path default_trace_path(const Path& spec);
Path default_values_path(const Path& spec);

// The folder that holds the spec; "." when the path names none.
Path spec_dir(const Path& spec);

// `path` less the leading components of `base` when it lies under it,
// otherwise the whole path; as display text.
std::string rel(const Path& base, const Path& path);

// Beside the trace, its final name less ".trace.jsonl" (when it ends so)
// plus ".proposed.jsonl" / ".heal.html": `orders.trace.jsonl` →
// `orders.proposed.jsonl`, `orders.jsonl` → `orders.jsonl.proposed.jsonl`.
Path proposed_path(const Path& trace);
Path heal_page_path(const Path& trace);

// Beside the trace, its final name less ".trace.jsonl" or else less
// ".jsonl", plus ".repair.json"; "flow.trace.jsonl" stands in for a name
// that is missing or not UTF-8.
Path repair_report_path(const Path& trace);

// The trace's visual baselines folder: "{stem}.baselines" beside it, the
// stem being the final name less ".trace.jsonl", or else up to its last ".";
// "trace" stands in for a name that is missing or not UTF-8.
Path baselines_dir(const Path& trace);

}  // namespace vs::trace
