/*
 * Assembles the header parts of a trace from the flow spec, the launch target and the finished
 * recording, adjusts the recorded steps in place, and writes header and steps out as one text. The
 * text is complete in memory before the disk is touched. Spans are matched to steps by id while
 * dropping steps hands out new ids, so stamp_spans has to run before drop_superseded, or timings
 * would land on the wrong steps.
 */
#include "recorder/trace_file.h"

#include <algorithm>
#include <chrono>

#include "base/fs.h"
#include "base/path.h"
#include "base/time.h"
#include "trace/app_kind.h"
#include "trace/refs.h"

namespace vs::recorder {

trace::EnvInfo env_info(driver::ScreenSize size) {
  trace::EnvInfo env;
  env.os = std::string(kTraceOs);
  // A side reported as 0 becomes 1, so a 0 by 1080 screen is recorded as 1 by 1080.
  env.resolution = {std::max<uint32_t>(size.width, 1), std::max<uint32_t>(size.height, 1)};
  return env;
}

namespace {

// The address written for a web or sap flow: the spec's text when it holds
// a reference (the secret value never reaches the header), else the
// address the flow was launched at.
std::string address(const std::optional<std::string>& written, const driver::AppTarget& launch) {
  if (written && trace::has_refs(*written)) return *written;
  return launch.target;
}

}  // namespace

trace::AppInfo flow_app_info(const flow::FlowSpec& spec, const driver::AppTarget& launch,
                             const std::optional<trace::WindowGeometry>& applied) {
  trace::AppInfo info;
  if (!spec.apps.empty()) {
    const trace::AppKind& multi = trace::app_kind(trace::AppKind::Id::Multi);
    info.name = std::string(multi.name);
    info.adapter = multi.adapter;
    return info;
  }
  info.name = spec.app_kind();
  const trace::AppKind& row = trace::app_kind(info.name);
  info.adapter = row.adapter;
  // When the spec has a launch form, it alone decides the title; the launch target's title is
  // consulted only when there is no form.
  if (const flow::LaunchApp* l = spec.app.launch_form()) {
    info.window_title = l->window_title;
    info.command = l->command;
  } else if (!launch.window_title.empty()) {
    info.window_title = launch.window_title;
  }
  info.geometry = applied;
  if (row.launch == trace::AppKind::Launch::Page) info.url = address(spec.url, launch);
  if (row.launch == trace::AppKind::Launch::Connection) info.url = address(spec.connection, launch);
  if (spec.login) info.login_user = spec.login->user;
  return info;
}

std::string recorded_now() { return format_rfc3339_utc(std::chrono::system_clock::now()); }

void stamp_spans(std::vector<trace::Step>& steps, const evidence::Recording& recording) {
  for (trace::Step& s : steps) {
    for (const evidence::StepTiming& t : recording.steps) {
      // A step that matches no timing keeps its recording field unchanged.
      if (t.id != s.id) continue;
      s.artifacts.recording = trace::StepRecording{t.start_ms, t.end_ms};
      break;
    }
  }
}

trace::RecordingRef recording_ref(std::string_view folder, const evidence::Recording& recording) {
  trace::RecordingRef ref;
  ref.format = recording.format;
  ref.dir = std::string(folder) + "/" + recording.dir;
  return ref;
}

void drop_superseded(std::vector<trace::Step>& steps, const std::set<size_t>& positions) {
  // With nothing to drop, the steps keep their ids as they are, even if those have gaps;
  // renumbering happens only further down.
  if (positions.empty()) return;
  std::vector<trace::Step> kept;
  kept.reserve(steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    if (!positions.contains(i)) kept.push_back(std::move(steps[i]));
  }
  // Ids follow the new order without gaps: dropping position 1 from s0001, s0002, s0003 leaves
  // s0001 and the former s0003, now s0002.
  for (size_t i = 0; i < kept.size(); ++i) kept[i].id = trace::numbered_id('s', i + 1);
  steps = std::move(kept);
}

Result<void, RecordError> scan_for_leaks(const std::vector<trace::LeakAssertion>& assertions,
                                         const trace::Corpus& corpus, trace::SecretSet& secrets) {
  // Without assertions the corpus is not searched and the secret set is not touched.
  if (assertions.empty()) return {};
  if (auto found = trace::scan_corpus(assertions, corpus, secrets))
    return err(RecordError::message(std::move(*found)));
  return {};
}

bool holds_agent_conversation(const trace::Step& step) {
  return step.action.kind == trace::Action::Kind::AgentRun;
}

unsigned trace_file_mode(const std::vector<trace::Step>& steps) {
  // A single agent step is enough to make the whole file private, since all steps share it.
  for (const trace::Step& s : steps)
    if (holds_agent_conversation(s)) return kPrivateTraceMode;
  return kTraceMode;
}

Result<uint64_t, RecordError> write_trace(const std::string& path, const trace::Header& header,
                                          const std::vector<trace::Step>& steps) {
  std::string text = trace::header_line(header);
  text += '\n';
  for (const trace::Step& s : steps) {
    text += trace::step_line(s);
    text += '\n';
  }
  const std::optional<Path> folder = Path(path).parent();
  // A path that is only a file name has no folder to create.
  if (folder && !folder->empty()) {
    // A folder failure is reported with the trace's path, not the folder's, just like a failed
    // write.
    if (auto made = create_dir_all(folder->str()); !made)
      return err(RecordError(record_error::WriteTrace{path, std::move(made).error()}));
  }
  if (auto written = atomic_write(path, text, trace_file_mode(steps)); !written)
    return err(RecordError(record_error::WriteTrace{path, std::move(written).error()}));
  // The header is not counted: three steps give 3, although four lines were written.
  return static_cast<uint64_t>(steps.size());
}

}  // namespace vs::recorder
