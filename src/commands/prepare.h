// The first steps every flow command takes with a spec path: load the spec,
// apply its suite context and business data, let it inherit the suite's
// browser block and resolve a `session:` that names a suite identity. The
// file-name rules they share (default trace and values paths, the spec's
// directory, relative display paths) are those of trace/paths.h.
#pragma once

#include <string>
#include <vector>

#include "base/path.h"
#include "base/result.h"
#include "commands/values.h"
#include "driver/run_context.h"
#include "flow/spec.h"
#include "trace/paths.h"

namespace vs::commands {

using trace::default_trace_path;
using trace::default_values_path;
using trace::rel;
using trace::spec_dir;

struct PreparedSpec {
  flow::FlowSpec spec;
  // What the loader warned about; the command says it (`warn_about_spec`).
  std::vector<flow::SpecWarning> warnings;
  // Restores the business data when dropped; keep it until the command's
  // work is done.
  EnvOverlay overlay;
};

// For `record`, `heal` and the repair loop, in this order: FlowSpec::load,
// apply_suite_context (with the context's secret set), read_values into
// `context.values` and place_values, read_settings into the context's
// browser settings and MCP stand-in, the suite's `browser` block for a spec without one,
// and the identity session. A failure of the session restores the values
// before the error is returned; the suite context's changes stay.
Result<PreparedSpec, std::string> load_prepared_spec(const Path& spec, const ValuesArgs& values,
                                                     driver::RunContext& context);

// Says each of the loader's warnings on standard error, one line each:
// "WARNING: line {line}: {text}".
void warn_about_spec(const std::vector<flow::SpecWarning>& warnings);

}  // namespace vs::commands
