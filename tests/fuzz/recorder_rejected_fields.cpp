// The recorder's reading of the page inventory for the fields the page
// marks invalid, the input being the inventory the driver answers with.
// Reading never fails (an unreadable inventory gives no fields), and every
// field's description begins with its target.
#include <memory>

#include "fuzz_target.h"
#include "recorder/waits.h"
#include "support/scripted_driver.h"

using namespace vs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto script = std::make_shared<test_support::Script>();
  script->scene = std::string(fuzz::as_text(data, size));
  test_support::ScriptedDriver driver(script);
  auto fields = recorder::rejected_fields(driver);
  FUZZ_CHECK(fields.ok(), "reading the inventory failed");
  for (const recorder::RejectedField& f : *fields) {
    FUZZ_CHECK(f.description.starts_with(f.target), f.target + "\n" + f.description);
  }
  return 0;
}
