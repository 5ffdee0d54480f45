// The checkpoint journal readers, given any bytes: they give a saved record
// (or a journal's state, from the document or the previous version's lines)
// or a refusal. A record read is written back and read again to the same
// record, and its state's checksum can always be taken; a state read from
// either form is written as a save writes it, from its flows' kept texts,
// which are the bytes of the whole document written at once, and reads
// back the same.
#include <vector>

#include "fuzz_target.h"
#include "suite/journal.h"

using namespace vs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  if (auto loaded = suite::read_journal(text); loaded.ok()) {
    std::vector<suite::ConfirmedText> kept;
    for (const suite::Confirmed& c : loaded->confirmed) kept.push_back(suite::confirmed_text(c));
    std::string sum;
    const std::string document = suite::journal_document(*loaded, kept, sum);
    FUZZ_CHECK(sum == suite::checksum(*loaded), sum);
    FUZZ_CHECK(document == suite::saved_json(suite::Saved{*loaded, sum}), document);
    auto back = suite::read_journal(document);
    FUZZ_CHECK(back.ok(), back.error().text);
    FUZZ_CHECK(*back == *loaded, document);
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
