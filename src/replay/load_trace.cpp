#include "replay/load_trace.h"

#include <string_view>

#include "base/format.h"
#include "base/fs.h"
#include "base/unicode.h"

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

Result<LoadedTrace, ReplayError> load_trace(const std::string& path) {
  auto text = read_text_file(path);
  if (!text.ok()) return err(ReplayError::io(path, std::move(text).error()));

  std::optional<trace::Header> header;
  std::vector<trace::Step> steps;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (is_blank(line)) continue;

    auto parsed = trace::parse_trace_line(line);
    if (!parsed.ok()) return err(ReplayError::trace_error(std::move(parsed).error()));
    auto& value = *parsed;
    if (auto* h = std::get_if<trace::Header>(&value)) {
      // A header stands only on the first line that is not blank.
      if (header) return err(ReplayError::no_header());
      header = std::move(*h);
    } else {
      if (!header) return err(ReplayError::no_header());
      steps.push_back(std::move(std::get<trace::Step>(value)));
    }
  }
  if (!header) return err(ReplayError::no_header());
  return LoadedTrace{std::move(*header), std::move(steps)};
}

}  // namespace vs::replay
