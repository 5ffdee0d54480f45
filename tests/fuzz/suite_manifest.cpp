// The suite manifest reader. A manifest that reads is written as its JSON
// form, which must read as an equal manifest, written the same.
#include "flow/spec_error.h"
#include "flow/suite.h"

#include "fuzz_target.h"

using namespace vs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto manifest = flow::SuiteManifest::parse(fuzz::as_text(data, size));
  if (!manifest) return 0;
  const std::string written = manifest->to_json();
  auto again = flow::SuiteManifest::parse(fuzz::yaml_readable_json(written));
  FUZZ_CHECK(again.ok(), written + "\n" + again.error().text());
  FUZZ_CHECK(again->to_json() == written, written + "\n" + again->to_json());
  FUZZ_CHECK(*again == *manifest, written);
  // Whatever the version text, comparing it with this engine's is an
  // answer, not a crash.
  (void)manifest->check_min_version("0.23.21");
  return 0;
}
