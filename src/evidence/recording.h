// The recording index ("filmstrip/1"): which frame of a run recording was
// taken when, and when each recorded step began and ended.
//
// A run recording is a directory of PNG frames, optionally an animated GIF,
// and this index. The index is never written to a file of its own: it
// travels as the `recording` member of the run report. Every path in it is
// relative: `dir` to the directory holding the report, `file` and `gif` to
// `dir`, so a report can be moved together with its recording.
//
// JSON keys come in field order; `gif` and `frames_dropped` are left out
// when absent; `frames` and `steps` are always written. Readers ignore
// unknown keys, refuse a key given twice, and read null as absent for the
// two optional fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "codec/json.h"

namespace vs::evidence {

// The format tag of every index this system writes.
inline constexpr std::string_view kRecordingFormat = "filmstrip/1";
// The recording directory's name inside a run directory; the index's `dir`.
inline constexpr std::string_view kRecordingDirName = "recording";
// The animated GIF's file name inside the recording directory.
inline constexpr std::string_view kRecordingGifName = "recording.gif";
// The value of `frames_dropped` when a frame was withheld because the
// regions to mask could not be resolved.
inline constexpr std::string_view kFramesDroppedRedaction = "redaction";

// One stored frame.
struct FrameRef {
  // Milliseconds since the recorder was created, taken just before the frame
  // was requested from the driver.
  uint64_t offset_ms = 0;
  // The PNG file name inside the recording directory:
  // "frame-{offset, 8 digits}-{FNV-1a 64 of the bytes, 16 hex digits}.png".
  std::string file;
  bool operator==(const FrameRef&) const = default;
};

// When one recorded step (one pass of a repeated step) was open.
struct StepTiming {
  std::string id;
  uint64_t start_ms = 0;
  uint64_t end_ms = 0;
  // "redaction" when a frame of this step was withheld for masking.
  std::optional<std::string> frames_dropped;
  bool operator==(const StepTiming&) const = default;
};

struct Recording {
  std::string format{kRecordingFormat};
  std::string dir{kRecordingDirName};
  // Every frame kept, in the order taken.
  std::vector<FrameRef> frames;
  // One entry per closed step, in closing order.
  std::vector<StepTiming> steps;
  // "recording.gif" when the GIF was made.
  std::optional<std::string> gif;
  bool operator==(const Recording&) const = default;
};

// The JSON text of an index: compact, or pretty (two-space indent, no final
// newline) as `result.json` embeds it.
std::string recording_json(const Recording& r, json::Style style = json::Style::Compact);
// The index as a generic JSON value (object keys in byte order), for
// embedding in larger JSON documents.
json::Value recording_value(const Recording& r);
// Reads an index from JSON text (or bytes); the error is the JSON reader's
// text with its position.
Result<Recording, std::string> read_recording(std::string_view text);
// Reads an index from a generic JSON value.
Result<Recording, std::string> recording_from_value(const json::Value& v);

}  // namespace vs::evidence
