// The checkpoint journal reader, given any bytes: they give a saved record
// or a refusal text. A record read is written back and read again to the
// same record, and its state's checksum can always be taken.
#include "fuzz_target.h"
#include "suite/journal.h"

using namespace vs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto saved = suite::read_saved(fuzz::as_text(data, size));
  if (!saved.ok()) return 0;
  const std::string sum = suite::checksum(saved->state);
  FUZZ_CHECK(sum.size() == 64, sum);
  const std::string written = suite::saved_json(*saved);
  auto again = suite::read_saved(written);
  FUZZ_CHECK(again.ok(), again.error());
  FUZZ_CHECK(*again == *saved, written);
  FUZZ_CHECK(suite::saved_json(*again) == written, written);
  return 0;
}
