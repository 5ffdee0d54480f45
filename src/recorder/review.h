// The heal review page: one self-contained HTML file beside the trace that
// shows, for every changed step, the recorded and the proposed step side by
// side with the changed parts, the frames of each side's run recording and
// each step's full JSON. No script, no outside style sheet; frames are
// linked by relative paths into the run recordings beside the trace.
//
// Contract: runs on the caller's thread. Only `write_diff_html` writes, and
// only the page (through a temporary file and rename); everything it reads
// (trace headers, frame folders) may be missing or unreadable, which only
// leaves a side without frames. A trace header's recording folder is
// trusted only as a relative path without "..": any other shows no frames,
// so a crafted trace cannot point the page at files elsewhere on the disk.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/path.h"
#include "base/result.h"
#include "codec/json.h"
#include "recorder/heal_report.h"
#include "trace/header.h"
#include "trace/step.h"

namespace vs::recorder {

// HTML's special characters replaced, in this order: "&", "<", ">", '"'.
std::string escape_html(std::string_view text);

// The frames of a step's span: the files of the header's recording folder
// (joined to `base_dir`) named "frame-{ms}-…" whose offset lies within the
// span, as "{dir}/{name}", by offset and then by path. Empty without a
// header, a recording, a span or a listable folder, and for a recording
// folder that is absolute or holds a ".." component.
std::vector<std::string> frames_for_range(const Path& base_dir, const std::optional<trace::Header>& header,
                                          const std::optional<trace::StepRecording>& span);

// One side of a pair: its title, its frames (or "no frames captured") and
// the step's pretty JSON, everything taken from outside escaped.
std::string side_html(std::string_view title, const json::Value& step, const std::vector<std::string>& frames);

// The whole page text for a report about the trace at `trace`.
std::string review_html(const HealReport& report, const Path& trace);

// Writes the page to `review_path(trace)`, replacing an earlier one; its
// path, or the operating system's text of a failed write.
Result<Path, std::string> write_diff_html(const HealReport& report, const Path& trace);

}  // namespace vs::recorder
