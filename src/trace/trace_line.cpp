#include "trace/trace_line.h"

#include "base/format.h"
#include "trace/describe_header.h"

namespace vs::trace {

TraceError TraceError::json(std::string message) {
  TraceError e;
  e.kind = Kind::Json;
  e.message = std::move(message);
  return e;
}

TraceError TraceError::unsupported(std::string format, uint32_t version) {
  TraceError e;
  e.kind = Kind::Unsupported;
  e.format = std::move(format);
  e.version = version;
  return e;
}

std::string TraceError::text() const {
  switch (kind) {
    case Kind::Json: return fmt("invalid trace line: {}", {message});
    case Kind::Unsupported:
      return fmt("unsupported trace format '{}' version {}", {format, std::to_string(version)});
  }
  return {};
}

Result<TraceLine, TraceError> parse_trace_line(std::string_view line) {
  // One parse into the ordered content tree; both record readings work on it.
  size_t used = 0;
  auto content = json::parse_content_prefix(line, &used);
  if (!content.ok()) return err(TraceError::json(std::move(content).error()));

  const codec::Road road = codec::Road::trace_line();
  auto parsed = codec::read_untagged<TraceLine>("TraceLine", *content, road);
  if (!parsed.ok()) return err(TraceError::json(parsed.error().render(road)));

  // What follows the value is looked at only once a record was read.
  if (auto trailing = json::trailing_error(line, used)) return err(TraceError::json(std::move(*trailing)));

  TraceLine out = std::move(parsed).value();
  if (const Header* h = std::get_if<Header>(&out)) {
    if (h->format != kTraceFormat || h->version != kTraceVersion)
      return err(TraceError::unsupported(h->format, h->version));
  }
  return out;
}

}  // namespace vs::trace
