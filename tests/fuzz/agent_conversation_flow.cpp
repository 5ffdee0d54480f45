// The agent-flow texts read from outside: the flow file that
// `record --agent-conversation` rewrites (its lines and the placeholder
// step), the messages typed into it, and the captured values the agent
// surface inserts into a segment's flow.
//
// Input: the first byte picks the check; the rest is split at NUL bytes.
//
// Checked for each input:
// - 0 (flow file text, messages...): rewriting the first placeholder line
//   writes every line before it as it was, each ended by a line feed, ends
//   with a line break and adds one line per message; when the file reads as a spec with one placeholder line
//   and one interactive conversation step, as the recorder demands, the
//   rewritten file reads too, has no interactive step left, and one of its
//   conversation steps holds exactly the messages;
// - 1 (captured value): inserted into `agent.command`, the value is refused
//   or comes out as exactly one argument word equal to itself; inserted
//   into `agent.env`, it is refused or arrives unchanged and adds no
//   `${NAME}` reference.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agentflow/conversation.h"
#include "agentflow/surface.h"
#include "base/unicode.h"
#include "flow/spec.h"
#include "fuzz_target.h"
#include "harness/runner.h"
#include "trace/refs.h"

using namespace vs;

namespace {

std::vector<std::string> split_nul(std::string_view data) {
  std::vector<std::string> parts;
  size_t pos = 0;
  for (;;) {
    const size_t nul = data.find('\0', pos);
    parts.emplace_back(data.substr(pos, nul == std::string_view::npos ? std::string_view::npos : nul - pos));
    if (nul == std::string_view::npos) return parts;
    pos = nul + 1;
  }
}

size_t interactive_steps(const flow::FlowSpec& spec) {
  size_t n = 0;
  for (const flow::FlowStep& s : spec.steps) n += s.is(flow::FlowStep::Kind::ConversationInteractive) ? 1 : 0;
  return n;
}

void rewrite(const std::vector<std::string>& parts) {
  const std::string& file = parts[0];
  const auto lines = agentflow::flow_lines(file);
  const auto found = agentflow::placeholder_lines(lines);
  if (found.empty()) return;
  // Messages as the terminal dialogue hands them over: trimmed lines of
  // valid UTF-8, none empty.
  std::vector<std::string> messages;
  for (size_t i = 1; i < parts.size(); ++i) {
    const std::string_view m = trim(parts[i]);
    if (!m.empty() && is_valid_utf8(m) && m.find('\n') == std::string_view::npos &&
        m.find('\r') == std::string_view::npos)
      messages.emplace_back(m);
  }
  if (messages.empty()) return;
  const std::string out = agentflow::with_deliveries(lines, found[0], messages);
  FUZZ_CHECK(!out.empty() && out.back() == '\n', out);
  FUZZ_CHECK(agentflow::flow_lines(out).size() == lines.size() + messages.size(), out);
  // The lines before the placeholder, each ended by a bare line feed. (Read
  // back they need not be the same lines: one that ends in a carriage
  // return meets the new line feed and reads as a CRLF break.)
  std::string kept;
  for (size_t i = 0; i < found[0]; ++i) {
    kept += lines[i];
    kept += '\n';
  }
  FUZZ_CHECK(out.compare(0, kept.size(), kept) == 0, out);

  if (found.size() != 1) return;
  auto before = flow::FlowSpec::parse(file);
  if (!before || interactive_steps(*before) != 1) return;
  auto spec = flow::FlowSpec::parse(out);
  FUZZ_CHECK(spec.ok(), out + "\n" + spec.error().text());
  FUZZ_CHECK(interactive_steps(*spec) == 0, out);
  bool held = false;
  for (const auto& step : spec->steps) {
    const auto* c = step.get<flow::ConversationStep>();
    if (!c || c->deliveries.size() != messages.size()) continue;
    bool same = true;
    for (size_t i = 0; i < messages.size(); ++i)
      same = same && c->deliveries[i] == flow::DeliverySpec{messages[i], std::nullopt, std::nullopt, std::nullopt};
    held = held || same;
  }
  FUZZ_CHECK(held, out);
}

void captured(const std::string& value) {
  if (!is_valid_utf8(value)) return;
  json::Object agent;
  agent["command"] = json::Value("run-agent ${captured.v}");
  json::Object env;
  env["X"] = json::Value("${captured.v}");
  agent["env"] = json::Value(std::move(env));
  json::Object flow;
  flow["agent"] = json::Value(std::move(agent));
  const trace::CaptureMap captures = {{"v", value}};
  auto out = agentflow::substitute_captures(json::Value(std::move(flow)), captures);
  if (!out) return;
  const std::string& command = out->get("agent")->get("command")->as_string();
  const auto words = harness::argv(command);
  FUZZ_CHECK(words.size() == 2 && words[1] == value, command);
  FUZZ_CHECK(out->get("agent")->get("env")->get("X")->as_string() == value, value);
  FUZZ_CHECK(trace::ref_names(value).empty(), value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto parts = split_nul(fuzz::as_text(data + 1, size - 1));
  switch (data[0] % 2) {
    case 0:
      rewrite(parts);
      break;
    case 1:
      captured(parts[0]);
      break;
  }
  return 0;
}
