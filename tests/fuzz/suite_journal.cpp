// The checkpoint journal readers, given any bytes: they give a saved record
// (or a journal's state) or a refusal. A record read is written back and
// read again to the same record, and its state's checksum can always be
// taken; a state read from either form, written as lines, reads back the
// same.
#include "fuzz_target.h"
#include "suite/journal.h"

using namespace vs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  if (auto loaded = suite::read_journal(text); loaded.ok()) {
    std::string chain;
    const std::string lines = suite::journal_lines(loaded->state, chain);
    auto back = suite::read_journal(lines);
    FUZZ_CHECK(back.ok(), back.error().text);
    FUZZ_CHECK(back->state == loaded->state && back->chain == chain && !back->rewrite, lines);
  }
  auto saved = suite::read_saved(text);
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
