// The trace header: the first line of a ".trace.jsonl" file.
//
// The header says which format and version the file is, identifies the
// recording, and carries what a replay needs before its first step: the
// spec, the application or surfaces, the authoring backend, the recording
// environment, the run recording, redaction rules and the setup blocks.
// Undeclared keys are ignored on reading in every record of this header
// (the setup blocks follow their own rules, trace/setup.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/json.h"
#include "trace/selector.h"
#include "trace/setup.h"

namespace vs::trace {

// The format tag and version every trace this system writes carries; a
// header with any other pair is refused as unsupported.
inline constexpr std::string_view kTraceFormat = "vornstead-trace";
inline constexpr uint32_t kTraceVersion = 1;
// The operating-system word written into the header's `env.os` on this build.
inline constexpr std::string_view kEnvOs = "linux";

// The flow spec a trace was recorded from. The recorder fills only `name`.
struct SpecRef {
  std::string name;
  std::optional<std::string> path;
  std::optional<std::string> hash;
  bool operator==(const SpecRef&) const = default;
};

// A window's placement.
struct WindowGeometry {
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const WindowGeometry&) const = default;
};

// One application: the header's `app`, or one named surface in `apps`.
struct AppInfo {
  // The app kind: "web", "sap", "api", "vision", "windows", "multi", ...
  std::string name;
  Adapter adapter = Adapter::Web;
  std::optional<std::string> window_title;
  std::optional<std::string> command;
  std::optional<WindowGeometry> geometry;
  // A web app's start address, `${NAME}` references unresolved.
  std::optional<std::string> url;
  std::optional<std::string> login_user;
  std::optional<BrowserSetup> browser;
  std::optional<std::string> version;
  bool operator==(const AppInfo&) const = default;
};

// The protocol family of a model backend: "anthropic" or
// "openai-compatible".
enum class AgentBackend : uint8_t { Anthropic, OpenaiCompatible };

// The model backend that authored steps while recording.
struct AgentInfo {
  AgentBackend backend = AgentBackend::Anthropic;
  std::optional<std::string> model;
  bool operator==(const AgentInfo&) const = default;
};

// The recording environment.
struct EnvInfo {
  std::string os;
  // Screen size, width first; written as a two-element array.
  std::pair<uint32_t, uint32_t> resolution{0, 0};
  std::optional<double> dpi_scale;
  std::optional<std::string> locale;
  bool operator==(const EnvInfo&) const = default;
};

// Where the run recording made while recording lies, relative to the trace
// file's directory.
struct RecordingRef {
  // "filmstrip/1" for the recordings of this system.
  std::string format;
  std::string dir;
  std::optional<std::string> started_at;
  bool operator==(const RecordingRef&) const = default;
};

struct Header {
  std::string format{kTraceFormat};
  uint32_t version = kTraceVersion;
  // A random version-4 UUID; also names ".vornstead/recordings/<id>".
  std::string trace_id;
  // UTC, RFC 3339 with whole seconds and "Z".
  std::string recorded_at;
  std::optional<SpecRef> spec;
  AppInfo app;
  // The named surfaces of a multi-surface flow, by name.
  std::map<std::string, AppInfo> apps;
  std::optional<AgentInfo> agent;
  EnvInfo env;
  std::optional<RecordingRef> recording;
  // Redaction rules as JSON values ({"target", "mode"}), taken as they stand.
  std::vector<json::Value> redaction;
  std::optional<SessionSetup> session;
  std::vector<MockRule> mock;
  std::optional<BrowserSetup> browser;
  std::optional<Control> control;
  bool operator==(const Header&) const = default;
};

// The backend's JSON name ("openai-compatible").
std::string_view backend_name(AgentBackend b);

// The header line: compact JSON, keys in declared order, no line end.
std::string header_line(const Header& h);
// The header as a generic value (every object's keys sorted).
json::Value header_value(const Header& h);

}  // namespace vs::trace
