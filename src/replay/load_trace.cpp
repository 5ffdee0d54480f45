#include "replay/load_trace.h"

#include <string_view>

#include "base/end_signal.h"
#include "base/file_lines.h"
#include "base/format.h"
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

ReplayError ReplayError::from_driver(::vs::driver::DriverError e) {
  ReplayError r = driver(e.text());
  r.driver_error = std::move(e);
  return r;
}

ReplayError ReplayError::missing_secret(std::string name) {
  ReplayError e;
  e.kind = Kind::MissingSecret;
  e.detail = std::move(name);
  return e;
}

ReplayError ReplayError::interrupted(int sig) {
  ReplayError e;
  e.kind = Kind::Interrupted;
  e.detail = signal_name(sig);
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
    case Kind::Interrupted: return fmt("interrupted by {}", {detail});
  }
  return {};
}

namespace {

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// At most how many steps the file holds: its lines that are not blank, less
// the header's. A read error is the file's error, as a whole read gives it.
Result<size_t, ReplayError> most_steps(FileLines& lines, const std::string& path) {
  size_t count = 0;
  std::string_view line;
  for (;;) {
    auto more = lines.next(line);
    if (!more.ok()) return err(ReplayError::io(path, std::move(more).error()));
    if (!*more) break;
    if (!is_blank(line)) ++count;
  }
  auto back = lines.rewind();
  if (!back.ok()) return err(ReplayError::io(path, std::move(back).error()));
  return count > 0 ? count - 1 : 0;
}

// An error met on a line stands only once the rest of the file was read as
// a whole read would: a read error or a byte that is not UTF-8 anywhere in
// the file is the error instead.
ReplayError after_rest(FileLines& lines, const std::string& path, ReplayError found) {
  std::string_view line;
  bool utf8 = true;
  for (;;) {
    auto more = lines.next(line);
    if (!more.ok()) return ReplayError::io(path, std::move(more).error());
    if (!*more) break;
    utf8 = utf8 && is_valid_utf8(line);
  }
  return utf8 ? std::move(found) : ReplayError::io(path, std::string(kNotUtf8));
}

// Walks the lines of a trace file: blank lines (empty or only white space)
// are passed over wherever they stand, the first other line must be the
// header (read into `header`) and every later one a step. Each line is read
// into the step `slot()` gives (default-constructed); `read(is_step)` then
// says what the line was. The first error ends the walk, with the errors
// and their order of a walk over the whole file read and checked first.
template <class Slot, class Read>
Result<void, ReplayError> each_line(FileLines& lines, const std::string& path, trace::Header& header,
                                    Slot&& slot, Read&& read) {
  bool have_header = false;
  std::string_view line;
  for (;;) {
    auto more = lines.next(line);
    if (!more.ok()) return err(ReplayError::io(path, std::move(more).error()));
    if (!*more) break;
    // A line feed cannot stand inside a UTF-8 sequence, so checking line by
    // line is checking the file.
    if (!is_valid_utf8(line)) return err(after_rest(lines, path, ReplayError::io(path, std::string(kNotUtf8))));
    if (is_blank(line)) continue;
    auto kind = trace::parse_trace_line(line, header, slot());
    if (!kind.ok()) return err(after_rest(lines, path, ReplayError::trace_error(std::move(kind).error())));
    const bool is_step = *kind == trace::LineKind::Step;
    // A header stands only on the first line that is not blank.
    if (is_step != have_header) return err(after_rest(lines, path, ReplayError::no_header()));
    have_header = true;
    read(is_step);
  }
  if (!have_header) return err(ReplayError::no_header());
  return {};
}

}  // namespace

Result<LoadedTrace, ReplayError> load_trace(const std::string& path) {
  auto lines = FileLines::open(path, limits::kTraceLine, limits::kTraceFile);
  if (!lines.ok()) return err(ReplayError::io(path, std::move(lines).error()));

  LoadedTrace out;
  // Reserved once, so the list never holds two copies while it grows; the
  // file is read twice, once to count and once to read, and never held.
  out.steps.reserve(VS_TRY(most_steps(*lines, path)));
  VS_TRY_VOID(each_line(
      *lines, path, out.header, [&]() -> trace::Step& { return out.steps.emplace_back(); },
      [&](bool is_step) {
        if (!is_step) out.steps.pop_back();
      }));
  return out;
}

Result<trace::Header, ReplayError> load_trace_header(const std::string& path) {
  auto lines = FileLines::open(path, limits::kTraceLine, limits::kTraceFile);
  if (!lines.ok()) return err(ReplayError::io(path, std::move(lines).error()));

  trace::Header header;
  trace::Step step;
  VS_TRY_VOID(each_line(
      *lines, path, header,
      [&]() -> trace::Step& {
        step = trace::Step{};
        return step;
      },
      [](bool) {}));
  return header;
}

Result<std::string, ReplayError> trace_json(const std::string& path) {
  auto lines = FileLines::open(path, limits::kTraceLine, limits::kTraceFile);
  if (!lines.ok()) return err(ReplayError::io(path, std::move(lines).error()));

  // Each record is written as soon as it is read; the text comes out about
  // as long as the file.
  const size_t size = lines->size_hint();
  std::string out;
  out.reserve(size + size / 8 + 64);
  out += "{\"header\":";
  trace::Header header;
  trace::Step step;
  bool first_step = true;
  VS_TRY_VOID(each_line(
      *lines, path, header,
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
