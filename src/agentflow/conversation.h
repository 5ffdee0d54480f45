// Interactive conversation recording (`record --agent-conversation`): a
// tester talks to the agent under test from standard input instead of
// writing the deliveries first.
//
// The flow file holds one placeholder step written on its own line,
// `- conversation: interactive`. The recorder starts the agent once as a
// conversation session behind the recording proxy, prompts "You> " and
// reads one message per line (no terminal is needed: any readable stream
// serves), shows each reply as "Agent> {reply}", and when the tester ends
// the conversation (end of input, an empty line or "done" in any case)
// checks the recording as a regular agent recording does. Only when every
// check passed does it write the agent trace (temporary file renamed into
// place, mode 0600), and only after that does it rewrite the flow file
// (temporary file beside it renamed over it), replacing the placeholder
// line with the typed messages as ordinary `conversation` deliveries. A
// failure leaves both files as they were, and an agent still running when
// the conversation fails is finished as at the end (its input closed, it is
// awaited and killed at the time-out), so none outlives the call.
//
// Refused before the agent starts: a flow file with no placeholder line or
// several, a parsed spec that does not hold exactly one interactive step,
// a plan failure, MCP servers, an agent reached by URL, and a conversation
// ended before its first message.
//
// Threads: runs on the caller's thread and blocks on its input between
// messages; each reply's settle wait and the final wait are bounded by
// the flow's `agent.timeout_seconds`, else `AgentLimits::run` (300 s). The
// proxy and the session's drains run on their own threads meanwhile. The
// caller owns both streams; nothing here closes them. Values resolved while
// planning join `secrets`.
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentflow/record.h"
#include "base/result.h"
#include "flow/spec.h"
#include "trace/leak_scan.h"

namespace vs::agentflow {

// The placeholder step's text, once surrounding white space is removed.
inline constexpr std::string_view kInteractivePlaceholder = "- conversation: interactive";

// Records a conversation typed on `input` (read line by line) with the
// prompts and replies written to `output` (flushed after each write).
// Returns the number of deliveries recorded, or the first failure's text.
Result<size_t, std::string> record_interactive(const flow::FlowSpec& spec, const std::string& spec_path,
                                               const std::string& trace_path, std::FILE* input, std::FILE* output,
                                               trace::SecretSet& secrets, const AgentLimits& limits = {},
                                               const AgentSettings& settings = {});

// Writes "Agent> {reply}" or "Agent> (no reply)" and a line break, flushed;
// a failed write gives the operating system's text.
Result<void, std::string> report_settle(std::FILE* output, const std::optional<std::string>& reply);

// One turn of the terminal dialogue: "You> " written and flushed, one line
// read. None when the tester ended the conversation (end of input, a line
// that is blank or "done" in any mix of case), else the trimmed message.
// Failures: a read or write error's text, or "stream did not contain valid
// UTF-8".
Result<std::optional<std::string>, std::string> prompt_message(std::FILE* input, std::FILE* output);

// The lines of a flow file ("\n" and "\r\n" both end a line; a final line
// break opens no further line).
std::vector<std::string_view> flow_lines(std::string_view text);

// The indexes of the placeholder lines among `lines`.
std::vector<size_t> placeholder_lines(const std::vector<std::string_view>& lines);

// The flow file's text with the placeholder line at `index` replaced by a
// `conversation:` step holding one delivery per message (indented as the
// placeholder was, the deliveries four spaces deeper), lines joined by "\n"
// and a final "\n".
std::string with_deliveries(const std::vector<std::string_view>& lines, size_t index,
                            const std::vector<std::string>& messages);

}  // namespace vs::agentflow
