// One trace line. A line that reads as a header or a step is written back
// as its compact line, which must read as the same kind of record and be
// written the same again.
#include "trace/trace_line.h"

#include "fuzz_target.h"

using namespace vs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto line = trace::parse_trace_line(fuzz::as_text(data, size));
  if (!line) {
    FUZZ_CHECK(!line.error().text().empty(), "an error without a text");
    return 0;
  }
  if (const auto* header = std::get_if<trace::Header>(&*line)) {
    const std::string written = trace::header_line(*header);
    auto again = trace::parse_trace_line(written);
    FUZZ_CHECK(again.ok(), written + "\n" + again.error().text());
    const auto* header_again = std::get_if<trace::Header>(&*again);
    FUZZ_CHECK(header_again != nullptr, written);
    FUZZ_CHECK(*header_again == *header, written + "\n" + trace::header_line(*header_again));
    FUZZ_CHECK(trace::header_line(*header_again) == written, written);
    return 0;
  }
  const auto& step = std::get<trace::Step>(*line);
  const std::string written = trace::step_line(step);
  auto again = trace::parse_trace_line(written);
  FUZZ_CHECK(again.ok(), written + "\n" + again.error().text());
  const auto* step_again = std::get_if<trace::Step>(&*again);
  FUZZ_CHECK(step_again != nullptr, written);
  FUZZ_CHECK(trace::step_line(*step_again) == written, written + "\n" + trace::step_line(*step_again));
  return 0;
}
