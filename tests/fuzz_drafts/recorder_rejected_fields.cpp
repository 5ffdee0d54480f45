// Fuzz target (libFuzzer) for the recorder's reading of the page inventory:
// the fields a page marks invalid.
//
// A draft: not built yet. Once tests/fuzz builds its targets with clang and
// -fsanitize=fuzzer, this one links vs_recorder, vs_test_support and the
// libraries below them (src/layers.txt).
//
// Input: the whole text is the inventory the scripted driver's `scene`
// answers with.
//
// Beyond "no crash", each input checks: reading never fails (an unreadable
// inventory gives no fields), and every field's description begins with its
// target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "recorder/waits.h"
#include "support/scripted_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto script = std::make_shared<vs::test_support::Script>();
  script->scene = std::string(reinterpret_cast<const char*>(data), size);
  vs::test_support::ScriptedDriver driver(script);
  auto fields = vs::recorder::rejected_fields(driver);
  if (!fields.ok()) std::abort();
  for (const auto& f : *fields) {
    if (!f.description.starts_with(f.target)) std::abort();
  }
  return 0;
}
