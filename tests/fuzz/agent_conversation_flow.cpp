// Fuzz target (libFuzzer) for the agent-flow texts read from outside: the
// flow file that `record --agent-conversation` rewrites (its lines and the
// placeholder step), the messages typed into it, and the captured values
// the agent surface inserts into a segment's flow.
//
// A draft: not built yet. Once tests/fuzz builds its targets with clang and
// -fsanitize=fuzzer, this one links vs_agentflow and the libraries below it
// (src/layers.txt).
//
// Input: the first byte picks the check; the rest is split at NUL bytes.
//
// Beyond "no crash", each input checks:
// - 0: (flow file text, messages...): rewriting the first placeholder line
//   keeps every other line, ends with one line break, and when the file
//   read as a spec, the rewritten file reads too and its conversation holds
//   the trimmed messages exactly;
// - 1: (captured value): inserted into `agent.command`, the value is either
//   refused or comes out as exactly one argument word equal to itself, and
//   inserted into `agent.env`, it is refused or arrives unchanged and adds
//   no `${NAME}` reference.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agentflow/conversation.h"
#include "agentflow/surface.h"
#include "base/unicode.h"
#include "flow/spec.h"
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

void check(bool ok) {
  if (!ok) std::abort();
}

void rewrite(const std::vector<std::string>& parts) {
  const std::string& file = parts[0];
  const auto lines = agentflow::flow_lines(file);
  const auto found = agentflow::placeholder_lines(lines);
  if (found.empty()) return;
  std::vector<std::string> messages;
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string_view m = trim(parts[i]);
    if (!m.empty() && is_valid_utf8(m) && m.find('\n') == std::string_view::npos &&
        m.find('\r') == std::string_view::npos)
      messages.emplace_back(m);
  }
  if (messages.empty()) return;
  const std::string out = agentflow::with_deliveries(lines, found[0], messages);
  check(!out.empty() && out.back() == '\n');
  const auto after = agentflow::flow_lines(out);
  check(after.size() == lines.size() + messages.size());
  for (size_t i = 0; i < found[0]; ++i) check(after[i] == lines[i]);
  auto before = flow::FlowSpec::parse(file);
  if (!before) return;
  auto spec = flow::FlowSpec::parse(out);
  check(spec.ok());
  std::vector<std::string> read;
  for (const auto& step : spec->steps)
    if (const auto* c = step.get<flow::ConversationStep>())
      for (const auto& d : c->deliveries) read.push_back(d.user);
  check(read == messages);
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
  check(words.size() == 2 && words[1] == value);
  check(out->get("agent")->get("env")->get("X")->as_string() == value);
  check(trace::ref_names(value).empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto parts = split_nul(rest);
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
