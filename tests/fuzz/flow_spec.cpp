// The flow spec reader (YAML, foreach expansion, every rule of a spec). A
// spec that reads is written as its JSON form, which is spec input again:
// it must read as an equal spec, written the same.
#include "flow/spec.h"

#include "fuzz_target.h"

using namespace vs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  std::vector<flow::SpecWarning> warnings;
  auto spec = flow::FlowSpec::parse(text, warnings);
  // The warnings name lines of the text, and never change what it reads as.
  auto plain = flow::FlowSpec::parse(text);
  FUZZ_CHECK(spec.ok() == plain.ok(), std::string(text));
  size_t lines = 1;
  // YAML also breaks lines at NEL, LS and PS, whose encodings end in these
  // bytes: counting them overestimates, never underestimates.
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    lines += u == '\n' || u == '\r' || u == 0x85 || u == 0xA8 || u == 0xA9;
  }
  for (const flow::SpecWarning& w : warnings) FUZZ_CHECK(w.line >= 1 && w.line <= lines, w.display());
  if (!spec) return 0;
  FUZZ_CHECK(*spec == *plain, std::string(text));
  const std::string written = spec->to_json();
  auto again = flow::FlowSpec::parse(fuzz::yaml_readable_json(written));
  FUZZ_CHECK(again.ok(), written + "\n" + again.error().text());
  FUZZ_CHECK(again->to_json() == written, written + "\n" + again->to_json());
  FUZZ_CHECK(*again == *spec, written);
  return 0;
}
