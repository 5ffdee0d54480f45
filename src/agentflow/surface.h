// The agent surface: the AppDriver of a surface whose app is `agent` inside
// a multi-surface flow (`apps:` with `in:` blocks).
//
// Such a surface has no user interface. Its one working operation is
// `agent_segment`: it derives the one-surface agent flow of an `in:` block
// from the multi-surface spec, substitutes the run's captured values into
// it, and records it (no recorded document given) or replays it (the
// document an earlier recording of the segment returned), each time in a
// fresh private folder "vornstead-agent-segment-{uuid}" (mode 0700) inside
// the temporary directory, which is removed when the call ends whatever
// its outcome. It returns the segment's agent trace document; a failed
// agent run fails the call with "agent surface {name}: {failure}", an
// ElementQuery error marked `cannot_certify` when the agent flow failed
// with a check the system could not certify (Failure::capability).
//
// A replay runs the `in:` block as the flow file has it now, as an agent
// flow is replayed: its prompts go to the agent (one that changed since
// the recording diverges from the stored conversation) and its checks are
// judged against the stored conversation. The block is the one whose steps
// are still those recorded (the next such in the file's order first);
// else, the block was edited, the block after the one run last (or the
// surface's only block); a segment no block stands for fails. A recorded
// segment met again (a `repeat` pass) is given the same block.
//
// Every other operation answers a neutral value or refuses with a fixed
// text (a DriverError of kind ElementQuery; `probe_frame` UnsupportedPlatform),
// so a UI step routed to the surface fails with a clear text instead of
// acting. `launch` succeeds and does nothing; `element_exists` is false;
// clicking, reading and typing refuse as an API flow does.
//
// Captured values are inserted literally: a value never splits into several
// words of a command line (`agent.command`, an MCP server's `command`: it is
// quoted as one word, and a value holding a double quote, which that command
// syntax cannot carry, is refused), and a value that would form a `${NAME}`
// secret reference where the agent flow resolves references (commands,
// URLs, `agent.env` and `agent.headers` values, `allow_egress` entries) is
// refused rather than expanded.
//
// Ownership and threads: the surface owns a copy of the whole multi-surface
// spec and its name; no segment state outlives a call. One thread at a
// time, like every driver; `agent_segment` blocks for the whole agent run
// (each run bounded by `SegmentContext::limits`, 300 s by default).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agentflow/record.h"
#include "base/result.h"
#include "codec/json.h"
#include "driver/app_driver.h"
#include "flow/spec.h"
#include "trace/leak_scan.h"
#include "trace/refs.h"

namespace vs::agentflow {

// The prefix of a segment's private folder name; a random UUID follows.
inline constexpr std::string_view kSegmentDirPrefix = "vornstead-agent-segment-";
// The segment's agent trace file inside that folder.
inline constexpr std::string_view kSegmentTraceName = "cassette.json";

// What a segment takes from the run it belongs to.
struct SegmentContext {
  // The run context's temporary directory; none means "/tmp".
  std::optional<std::string> temp_dir;
  // The run's secret set, shared with the run's other drivers; never null.
  // Every value the segment resolves joins it.
  std::shared_ptr<trace::SecretSet> secrets = std::make_shared<trace::SecretSet>();
  AgentLimits limits;
  // The run context's agent settings (MCP stand-in, temporary directory,
  // the real model a recording forwards to).
  AgentSettings agent;
};

class AgentSurface final : public driver::AppDriver {
 public:
  AgentSurface(flow::FlowSpec spec, std::string name, SegmentContext context = {});

  driver::DriverResult<json::Value> agent_segment(const json::Value& steps,
                                                  const std::optional<json::Value>& cassette,
                                                  const trace::CaptureMap& captures) override;
  driver::DriverResult<void> launch(std::string_view target, std::string_view window_title,
                                    std::chrono::milliseconds timeout) override;
  driver::DriverResult<bool> element_exists(const driver::UiaSelector& sel) override;
  driver::DriverResult<void> invoke(const driver::UiaSelector& sel) override;
  driver::DriverResult<std::string> read_text(const driver::UiaSelector& sel) override;
  driver::DriverResult<void> type_text(const driver::UiaSelector& sel, std::string_view text) override;
  driver::DriverResult<driver::ScreenSize> screen_size() override;

  const std::string& name() const { return name_; }

 private:
  // Replay: the steps of the flow file's block that a recorded segment
  // stands for.
  driver::DriverResult<json::Value> current_block(const json::Value& recorded);

  flow::FlowSpec spec_;
  std::string name_;
  SegmentContext context_;
  // Replay: the block each recorded segment (by its recorded steps' JSON)
  // was given, and the index after the block given last.
  std::map<std::string, size_t> block_of_;
  size_t next_block_ = 0;
};

// The one-surface agent flow of surface `name` around the segment's steps
// (the JSON form of spec steps), with captured values substituted, read back
// through FlowSpec::parse so it passes every rule a flow file passes.
// Failures are ElementQuery driver errors: "agent surface {name}: {cause}",
// except a substitution failure, whose text stands alone.
driver::DriverResult<flow::FlowSpec> segment_flow(const flow::FlowSpec& spec, std::string_view name,
                                                  const json::Value& steps, const trace::CaptureMap& captures);

// A copy of `flow` (the JSON value of a flow spec) with every captured
// reference in its texts expanded (object keys are left alone; arrays in
// order, objects in ascending key order; the first failure stops the walk
// and is an ElementQuery error carrying its text unchanged).
driver::DriverResult<json::Value> substitute_captures(const json::Value& flow, const trace::CaptureMap& captures);

}  // namespace vs::agentflow
