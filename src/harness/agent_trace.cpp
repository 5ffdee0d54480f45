/*
 * Converts an AgentTrace to pretty JSON and back through the codec, with file writing and reading
 * built on those same two text functions. Each file failure comes back as text that starts with
 * the step or the path.
 */
#include "harness/agent_trace.h"

#include "base/format.h"
#include "base/fs.h"
#include "harness/describe.h"

VS_CODEC_INSTANTIATE(vs::harness::AgentTrace);

namespace vs::harness {

std::string to_pretty_json(const AgentTrace& t) { return codec::to_json(t, json::Style::Pretty); }

Result<AgentTrace, std::string> agent_trace_from_json(std::string_view text) {
  return codec::from_json_text<AgentTrace>(text);
}

Result<void, std::string> write_agent_trace(const std::string& path, const AgentTrace& t) {
  auto written = atomic_write(path, to_pretty_json(t), 0600);
  if (!written.ok()) return err(fmt("writing {}: {}", {path, written.error()}));
  return {};
}

Result<AgentTrace, std::string> read_agent_trace(const std::string& path) {
  // limits::kTraceFile is passed as the size limit, and a failed read returns before any parsing.
  auto text = read_text_file(path, limits::kTraceFile);
  if (!text.ok()) return err(fmt("reading {}: {}", {path, text.error()}));
  auto trace = agent_trace_from_json(*text);
  if (!trace.ok()) return err(fmt("{} is not an agent trace: {}", {path, trace.error()}));
  return std::move(trace).value();
}

}  // namespace vs::harness
