#include "trace/trace_line.h"

#include "base/format.h"
#include "codec/describe_text.h"
#include "codec/json_cursor.h"
#include "trace/describe_header.h"
#include "trace/line_records.h"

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

namespace {

// The keys a header cannot do without, from its description.
const std::vector<std::string_view>& header_required_keys() {
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> k;
    std::apply(
        [&](const auto&... f) { ((f.presence == codec::Presence::Req ? k.push_back(f.key) : void()), ...); },
        codec::Record<Header>::fields);
    return k;
  }();
  return keys;
}

// The fast road for the common line, a step object: the step is read
// straight from the text into `step`. False when the line is anything else,
// or is wrong, or also names every key a header needs (a header is tried
// first): the full reading then decides and gives the error.
bool read_step_line(std::string_view line, Step& step) {
  const auto& required = header_required_keys();
  uint64_t named = 0;
  auto note = [&](std::string_view key) {
    for (size_t i = 0; i < required.size(); ++i)
      if (required[i] == key) named |= uint64_t{1} << i;
  };
  json::Cursor in(line);
  codec::Road road = codec::Road::trace_line();
  road.kept = true;  // as read_untagged reads its variants
  if (!codec::read_record_text(in, step, road, note)) return false;
  const uint64_t all = required.size() >= 64 ? ~uint64_t{0} : (uint64_t{1} << required.size()) - 1;
  return named != all && in.at_end();
}

// The full reading: one parse into the ordered content tree, read as a
// header and, only when that fails, as a step.
Result<TraceLine, TraceError> parse_whole_line(std::string_view line) {
  size_t used = 0;
  const codec::Content content = VS_TRY(json::parse_content_prefix(line, &used).map_err(TraceError::json));

  const codec::Road road = codec::Road::trace_line();
  TraceLine out = VS_TRY(codec::read_untagged<TraceLine>("TraceLine", content, road)
                             .map_err(codec::DeError::rendered(road))
                             .map_err(TraceError::json));

  // What follows the value is looked at only once a record was read.
  if (auto trailing = json::trailing_error(line, used)) return err(TraceError::json(std::move(*trailing)));
  if (const Header* h = std::get_if<Header>(&out)) {
    if (h->format != kTraceFormat || h->version != kTraceVersion)
      return err(TraceError::unsupported(h->format, h->version));
  }
  return out;
}

}  // namespace

Result<TraceLine, TraceError> parse_trace_line(std::string_view line) {
  Step step{};
  if (read_step_line(line, step)) return TraceLine(std::move(step));
  return parse_whole_line(line);
}

Result<LineKind, TraceError> parse_trace_line(std::string_view line, Header& header, Step& step) {
  if (read_step_line(line, step)) return LineKind::Step;
  step = Step{};
  auto whole = parse_whole_line(line);
  if (!whole.ok()) return err(std::move(whole).error());
  if (Header* h = std::get_if<Header>(&*whole)) {
    header = std::move(*h);
    return LineKind::Header;
  }
  step = std::move(std::get<Step>(*whole));
  return LineKind::Step;
}

void append_value_json(std::string& out, const Step& s) { codec::write_sorted_text(out, s); }
void append_value_json(std::string& out, const Header& h) { codec::write_sorted_text(out, h); }

}  // namespace vs::trace
