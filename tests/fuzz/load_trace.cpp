// A whole trace file. A trace that loads is written back line by line
// (header, then each step), and that file must load as the same trace;
// reading its header alone gives the same header or the same error.
#include "replay/load_trace.h"

#include "fuzz_target.h"

using namespace vs;

namespace {

std::string trace_text(const replay::LoadedTrace& t) {
  std::string out = trace::header_line(t.header) + "\n";
  for (const auto& step : t.steps) out += trace::step_line(step) + "\n";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::ScratchFile file("flow.trace.jsonl");
  auto loaded = replay::load_trace(file.write(fuzz::as_text(data, size)));
  // The header alone is read with the same rules and errors.
  auto header = replay::load_trace_header(file.path());
  FUZZ_CHECK(header.ok() == loaded.ok(), "the header alone and the whole trace disagree");
  if (!loaded) {
    FUZZ_CHECK(!loaded.error().text().empty(), "an error without a text");
    FUZZ_CHECK(header.error() == loaded.error(), header.error().text() + "\n" + loaded.error().text());
    return 0;
  }
  FUZZ_CHECK(*header == loaded->header, "the header alone differs");
  const std::string written = trace_text(*loaded);
  auto again = replay::load_trace(file.write(written));
  FUZZ_CHECK(again.ok(), written + "\n" + again.error().text());
  FUZZ_CHECK(again->header == loaded->header, written);
  FUZZ_CHECK(trace_text(*again) == written, written + "\n---\n" + trace_text(*again));
  return 0;
}
