#include "replay/load_trace.h"

#include <string_view>

#include "base/format.h"
#include "base/fs.h"
#include "base/unicode.h"
#include "replay/trace_json.h"
#include "trace/line_records.h"

namespace vs::replay {

ReplayError ReplayError::io(std::string path, std::string os_error) {
  ReplayError e;
  e.kind = Kind::Io;
  e.path = std::move(path);
  e.detail = std::move(os_error);
  return e;
}

ReplayError ReplayError::trace_error(trace::TraceError t) {
  ReplayError e;
  e.kind = Kind::Trace;
  e.detail = t.text();
  e.trace = std::move(t);
  return e;
}

ReplayError ReplayError::no_header() {
  ReplayError e;
  e.kind = Kind::NoHeader;
  return e;
}

ReplayError ReplayError::unknown_app(std::string what) {
  ReplayError e;
  e.kind = Kind::UnknownApp;
  e.detail = std::move(what);
  return e;
}

ReplayError ReplayError::driver(std::string driver_error_text) {
  ReplayError e;
  e.kind = Kind::Driver;
  e.detail = std::move(driver_error_text);
  return e;
}

ReplayError ReplayError::driver(const ::vs::driver::DriverError& e) { return driver(e.text()); }

ReplayError ReplayError::missing_secret(std::string name) {
  ReplayError e;
  e.kind = Kind::MissingSecret;
  e.detail = std::move(name);
  return e;
}

std::string ReplayError::text() const {
  switch (kind) {
    case Kind::Io: return fmt("cannot read trace {}: {}", {path, detail});
    case Kind::Trace: return fmt("invalid trace: {}", {trace ? trace->text() : detail});
    case Kind::NoHeader: return "trace has no header line";
    case Kind::UnknownApp: return fmt("unknown app '{}' in trace header", {detail});
    case Kind::Driver: return fmt("driver error: {}", {detail});
    case Kind::MissingSecret: return "secret ${" + detail + "} is not set in the environment";
  }
  return {};
}

namespace {

// Takes the next line off `rest`: a line ends at "\n", a "\r" directly
// before it belongs to the line end, the last line needs no terminator.
std::string_view next_line(std::string_view& rest) {
  size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// At most how many steps the text holds: its lines that are not blank, less
// the header's.
size_t most_steps(std::string_view text) {
  size_t lines = 0;
  while (!text.empty())
    if (!is_blank(next_line(text))) ++lines;
  return lines > 0 ? lines - 1 : 0;
}

// Walks the lines of a trace text: blank lines (empty or only white space)
// are passed over wherever they stand, the first other line must be the
// header (read into `header`) and every later one a step. Each line is read
// into the step `slot()` gives (default-constructed); `read(is_step)` then
// says what the line was. The first error ends the walk.
template <class Slot, class Read>
Result<void, ReplayError> each_line(std::string_view text, trace::Header& header, Slot&& slot, Read&& read) {
  bool have_header = false;
  while (!text.empty()) {
    std::string_view line = next_line(text);
    if (is_blank(line)) continue;
    auto kind = trace::parse_trace_line(line, header, slot());
    if (!kind.ok()) return err(ReplayError::trace_error(std::move(kind).error()));
    const bool is_step = *kind == trace::LineKind::Step;
    // A header stands only on the first line that is not blank.
    if (is_step != have_header) return err(ReplayError::no_header());
    have_header = true;
    read(is_step);
  }
  if (!have_header) return err(ReplayError::no_header());
  return {};
}

}  // namespace

Result<LoadedTrace, ReplayError> load_trace(const std::string& path) {
  auto text = read_text_file(path);
  if (!text.ok()) return err(ReplayError::io(path, std::move(text).error()));

  LoadedTrace out;
  // Reserved once, so the list never holds two copies while it grows.
  out.steps.reserve(most_steps(*text));
  VS_TRY_VOID(each_line(
      *text, out.header, [&]() -> trace::Step& { return out.steps.emplace_back(); },
      [&](bool is_step) {
        if (!is_step) out.steps.pop_back();
      }));
  return out;
}

Result<std::string, ReplayError> trace_json(const std::string& path) {
  auto text = read_text_file(path);
  if (!text.ok()) return err(ReplayError::io(path, std::move(text).error()));

  // Each record is written as soon as it is read; the text comes out about
  // as long as the file.
  std::string out;
  out.reserve(text->size() + text->size() / 8 + 64);
  out += "{\"header\":";
  trace::Header header;
  trace::Step step;
  bool first_step = true;
  VS_TRY_VOID(each_line(
      *text, header,
      [&]() -> trace::Step& {
        step = trace::Step{};
        return step;
      },
      [&](bool is_step) {
        if (!is_step) {
          trace::append_value_json(out, header);
          out += ",\"steps\":[";
          return;
        }
        if (!first_step) out.push_back(',');
        first_step = false;
        trace::append_value_json(out, step);
      }));
  out += "]}";
  return out;
}

}  // namespace vs::replay
