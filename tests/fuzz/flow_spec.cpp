// The flow spec reader (YAML, foreach expansion, every rule of a spec). A
// spec that reads is written as its JSON form, which is spec input again:
// it must read as an equal spec, written the same.
#include "flow/spec.h"

#include "fuzz_target.h"

using namespace vs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto spec = flow::FlowSpec::parse(fuzz::as_text(data, size));
  if (!spec) return 0;
  const std::string written = spec->to_json();
  auto again = flow::FlowSpec::parse(fuzz::yaml_readable_json(written));
  FUZZ_CHECK(again.ok(), written + "\n" + again.error().text());
  FUZZ_CHECK(again->to_json() == written, written + "\n" + again->to_json());
  FUZZ_CHECK(*again == *spec, written);
  return 0;
}
